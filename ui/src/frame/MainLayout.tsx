import { Download, History, Layers, Settings, Upload, type LucideIcon } from 'lucide-react';
import { Navigate, NavLink, Route, Routes } from 'react-router-dom';
import { useT } from '../i18n';
import { isUploadActive, useUploadStore } from '../stores/upload';
import BatchesScreen from '../screens/BatchesScreen';
import DownloadsScreen from '../screens/DownloadsScreen';
import HistoryScreen from '../screens/HistoryScreen';
import SettingsScreen from '../screens/SettingsScreen';
import UploadScreen from '../screens/UploadScreen';

interface RailLink {
  to: string;
  labelKey: string;
  Icon: LucideIcon;
}

const LINKS: RailLink[] = [
  { to: '/upload', labelKey: 'nav.upload', Icon: Upload },
  { to: '/batches', labelKey: 'nav.batches', Icon: Layers },
  { to: '/downloads', labelKey: 'nav.downloads', Icon: Download },
  { to: '/history', labelKey: 'nav.history', Icon: History },
  { to: '/settings', labelKey: 'nav.settings', Icon: Settings },
];

function linkClass({ isActive }: { isActive: boolean }): string {
  const base =
    'relative flex h-10 w-10 items-center justify-center rounded-lg transition-colors';
  return isActive
    ? `${base} bg-brand-100 text-brand-700 dark:bg-brand-900 dark:text-brand-300`
    : `${base} text-gray-500 hover:bg-gray-100 dark:text-gray-400 dark:hover:bg-gray-800`;
}

/** Busy dot of the Upload link while an upload runs or waits between attempts. */
function UploadBusyDot() {
  const active = useUploadStore((s) => isUploadActive(s.progress));
  if (!active) return null;
  return (
    <span
      data-testid="upload-busy-dot"
      aria-hidden="true"
      className="absolute right-1.5 top-1.5 h-2 w-2 animate-pulse rounded-full bg-brand-500"
    />
  );
}

/** The signed-in frame: the navigation rail and the screen of the current route. */
export default function MainLayout() {
  const { t } = useT();
  return (
    <div className="flex h-screen">
      <nav className="flex w-16 shrink-0 flex-col items-center gap-1 border-r border-gray-200 bg-white py-4 dark:border-gray-800 dark:bg-gray-900">
        <div className="mb-4 flex h-8 w-8 items-center justify-center rounded-lg bg-brand-600 text-xs font-bold text-white">
          AV
        </div>
        {LINKS.map(({ to, labelKey, Icon }) => (
          <NavLink key={to} to={to} title={t(labelKey)} aria-label={t(labelKey)} className={linkClass}>
            <Icon size={20} aria-hidden="true" />
            {to === '/upload' && <UploadBusyDot />}
          </NavLink>
        ))}
      </nav>
      <main className="min-w-0 flex-1 overflow-y-auto bg-gray-50 p-6 dark:bg-gray-950">
        <Routes>
          <Route path="/upload" element={<UploadScreen />} />
          <Route path="/batches" element={<BatchesScreen />} />
          <Route path="/downloads" element={<DownloadsScreen />} />
          <Route path="/history" element={<HistoryScreen />} />
          <Route path="/settings" element={<SettingsScreen />} />
          <Route path="*" element={<Navigate to="/batches" replace />} />
        </Routes>
      </main>
    </div>
  );
}
