import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { Check, FolderOpen } from 'lucide-react';
import { getSettings, logout, pickFolder, saveSettings } from '../api/commands';
import { errorText } from '../api/errors';
import { confirm } from '../bridge';
import Spinner from '../components/Spinner';
import { applyLanguage, useT } from '../i18n';
import { useAppStore } from '../stores/app';
import type { AppSettings } from '../types';

/** The form's values until the stored settings arrive. */
export const defaultSettings: AppSettings = {
  downloadFolder: '',
  maxConcurrent: 4,
  autoSyncEnabled: true,
  syncIntervalMinutes: 15,
  hotFolderEnabled: false,
  hotFolderPath: '',
  flatDownloadMode: false,
  language: 'fr',
  uploadConcurrency: 8,
};

const SAVED_NOTE_MS = 2000;
const DOWNLOAD_CHOICES = [1, 2, 4, 6, 8];
const UPLOAD_CHOICES = [1, 2, 4, 8, 12, 16, 24, 32];
const INTERVAL_CHOICES = [5, 10, 15, 30, 60];
const LANGUAGES = [
  { value: 'fr', label: 'Français' },
  { value: 'en', label: 'English' },
];

const SELECT =
  'w-full rounded-lg border border-gray-300 bg-white px-2 py-1.5 text-sm dark:border-gray-600 dark:bg-gray-800';
const HINT = 'text-xs text-gray-400';
const CONFLICT = 'text-xs text-amber-600 dark:text-amber-400';

type Load = 'loading' | 'loaded' | 'failed';

function Card({ children }: { children: ReactNode }) {
  return <div className="card space-y-3 p-4">{children}</div>;
}

function NumberList({
  id,
  value,
  choices,
  suffix = '',
  onChange,
}: {
  id: string;
  value: number;
  choices: number[];
  suffix?: string;
  onChange: (value: number) => void;
}) {
  return (
    <select id={id} value={String(value)} onChange={(e) => onChange(parseInt(e.target.value, 10))} className={SELECT}>
      {/* A stored value outside the choices is shown as it is rather than silently replaced. */}
      {!choices.includes(value) && <option value={String(value)}>{`${value}${suffix}`}</option>}
      {choices.map((n) => (
        <option key={n} value={String(n)}>{`${n}${suffix}`}</option>
      ))}
    </select>
  );
}

/** A label and its check box on one row; `conflict` greys the label and gives both its tooltip. */
function ToggleRow({
  id,
  label,
  checked,
  disabled = false,
  conflict,
  onChange,
}: {
  id: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  conflict?: string;
  onChange: (checked: boolean) => void;
}) {
  return (
    <div className="flex items-center justify-between gap-4">
      <label htmlFor={id} title={conflict} className={`text-sm font-medium ${conflict ? 'text-gray-400' : ''}`}>
        {label}
      </label>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        title={conflict}
        onChange={(e) => onChange(e.target.checked)}
        className="h-4 w-4 disabled:opacity-50"
      />
    </div>
  );
}

function FolderField({ label, path, onPick }: { label: string; path: string; onPick: () => void }) {
  return (
    <div className="flex gap-2">
      <input
        type="text"
        readOnly
        value={path}
        aria-label={label}
        className="selectable min-w-0 flex-1 rounded-lg border border-gray-300 bg-gray-50 px-2 py-1.5 text-sm dark:border-gray-600 dark:bg-gray-800"
      />
      <button type="button" aria-label={label} title={label} onClick={onPick} className="btn-secondary px-3">
        <FolderOpen aria-hidden="true" className="h-4 w-4" />
      </button>
    </div>
  );
}

/** The user's settings as one form, saved on request; also the sign-out. */
export default function SettingsScreen() {
  const { t } = useT();
  const clearAuth = useAppStore((s) => s.clearAuth);
  const [form, setForm] = useState<AppSettings>(defaultSettings);
  const [load, setLoad] = useState<Load>('loading');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const ids = useId();

  useEffect(() => {
    let open = true;
    getSettings().then(
      (stored) => {
        if (!open) return;
        setForm(stored);
        setLoad('loaded');
      },
      (failure) => {
        if (!open) return;
        setLoad('failed');
        setLoadError(errorText(failure));
      },
    );
    const pending = timers.current;
    return () => {
      open = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const set = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) =>
    setForm((current) => ({ ...current, [key]: value }));

  const pick = async (key: 'downloadFolder' | 'hotFolderPath') => {
    try {
      const path = await pickFolder();
      if (typeof path === 'string' && path !== '') set(key, path);
    } catch {
      // The picker could not answer: the field keeps its path.
    }
  };

  // Saving before the stored settings were read would overwrite them with the form's defaults.
  const save = async () => {
    if (load !== 'loaded' || saving) return;
    const sent = form;
    setSaving(true);
    setSaveError(null);
    try {
      await saveSettings(sent);
      await applyLanguage(sent.language);
      setSaved(true);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        setSaved(false);
      }, SAVED_NOTE_MS);
      timers.current.add(timer);
    } catch (failure) {
      setSaveError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const signOut = async () => {
    let confirmed = false;
    try {
      confirmed = await confirm(t('settings.logoutConfirm'));
    } catch (failure) {
      console.warn('[Settings] confirmation not shown:', errorText(failure));
    }
    if (!confirmed) return;
    try {
      await logout();
      clearAuth();
    } catch {
      // The user stays signed in.
    }
  };

  // Through this screen at most one of the two folder modes is on. A mode that is on can always be
  // switched off, so stored settings with both on can still be mended here.
  const flatLocked = form.hotFolderEnabled && !form.flatDownloadMode;
  const hotLocked = form.flatDownloadMode && !form.hotFolderEnabled;
  const flatConflict = t('settings.flatDownloadConflictHotFolder');
  const hotConflict = t('settings.hotFolderConflictFlatDownload');
  const idOf = (name: string) => `${ids}-${name}`;

  let saveIcon: ReactNode = null;
  if (saving) saveIcon = <Spinner className="h-4 w-4" />;
  else if (saved) saveIcon = <Check aria-hidden="true" className="h-4 w-4" />;

  return (
    <section className="mx-auto max-w-lg space-y-6">
      <h1 className="text-xl font-semibold">{t('settings.title')}</h1>

      {load === 'failed' && (
        <div
          role="alert"
          className="rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300"
        >
          <div className="font-medium">{t('settings.loadFailed')}</div>
          <div className="selectable mt-1 font-mono text-xs">{loadError}</div>
        </div>
      )}

      <Card>
        <div className="text-sm font-medium">{t('settings.downloadFolder')}</div>
        <FolderField
          label={t('settings.downloadFolder')}
          path={form.downloadFolder}
          onPick={() => void pick('downloadFolder')}
        />
      </Card>

      <Card>
        <ToggleRow
          id={idOf('flat')}
          label={t('settings.flatDownload')}
          checked={form.flatDownloadMode}
          disabled={flatLocked}
          conflict={form.hotFolderEnabled ? flatConflict : undefined}
          onChange={(on) => set('flatDownloadMode', on)}
        />
        <p className={HINT}>{t('settings.flatDownloadHint')}</p>
        {form.hotFolderEnabled && <p className={CONFLICT}>{flatConflict}</p>}
      </Card>

      <Card>
        <label htmlFor={idOf('concurrency')} className="block text-sm font-medium">
          {t('settings.concurrency')}
        </label>
        <NumberList
          id={idOf('concurrency')}
          value={form.maxConcurrent}
          choices={DOWNLOAD_CHOICES}
          onChange={(n) => set('maxConcurrent', n)}
        />
      </Card>

      <Card>
        <label htmlFor={idOf('uploads')} className="block text-sm font-medium">
          {t('settings.uploadConcurrency')}
        </label>
        <NumberList
          id={idOf('uploads')}
          value={form.uploadConcurrency}
          choices={UPLOAD_CHOICES}
          onChange={(n) => set('uploadConcurrency', n)}
        />
        <p className="text-xs text-gray-500">{t('settings.uploadConcurrencyHint')}</p>
      </Card>

      <Card>
        <ToggleRow
          id={idOf('autosync')}
          label={t('settings.autoSync')}
          checked={form.autoSyncEnabled}
          onChange={(on) => set('autoSyncEnabled', on)}
        />
        {form.autoSyncEnabled && (
          <div className="space-y-1">
            <label htmlFor={idOf('interval')} className="block text-sm text-gray-500">
              {t('settings.autoSyncInterval')}
            </label>
            <NumberList
              id={idOf('interval')}
              value={form.syncIntervalMinutes}
              choices={INTERVAL_CHOICES}
              suffix=" min"
              onChange={(n) => set('syncIntervalMinutes', n)}
            />
          </div>
        )}
      </Card>

      <Card>
        <ToggleRow
          id={idOf('hot')}
          label={t('settings.hotFolder')}
          checked={form.hotFolderEnabled}
          disabled={hotLocked}
          conflict={form.flatDownloadMode ? hotConflict : undefined}
          onChange={(on) => set('hotFolderEnabled', on)}
        />
        <p className={HINT}>{t('settings.hotFolderHint')}</p>
        {form.flatDownloadMode && <p className={CONFLICT}>{hotConflict}</p>}
        {form.hotFolderEnabled && (
          <FolderField label={t('settings.hotFolder')} path={form.hotFolderPath} onPick={() => void pick('hotFolderPath')} />
        )}
      </Card>

      <Card>
        <label htmlFor={idOf('language')} className="block text-sm font-medium">
          {t('settings.language')}
        </label>
        <select
          id={idOf('language')}
          value={form.language}
          onChange={(e) => set('language', e.target.value)}
          className={SELECT}
        >
          {!LANGUAGES.some((l) => l.value === form.language) && <option value={form.language}>{form.language}</option>}
          {LANGUAGES.map((l) => (
            <option key={l.value} value={l.value}>
              {l.label}
            </option>
          ))}
        </select>
      </Card>

      {saveError !== null && (
        <div
          role="alert"
          className="rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300"
        >
          <div className="font-medium">{t('settings.saveFailed')}</div>
          <div className="selectable mt-1 font-mono text-xs">{saveError}</div>
        </div>
      )}

      <div className="flex items-center justify-between">
        <button
          type="button"
          onClick={() => void signOut()}
          className="text-sm text-red-600 hover:text-red-700"
        >
          {t('settings.logout')}
        </button>
        <button
          type="button"
          disabled={saving || load !== 'loaded'}
          onClick={() => void save()}
          className="btn-primary flex items-center gap-2"
        >
          {saveIcon}
          {saved ? t('settings.saved') : t('common:save', 'Sauvegarder')}
        </button>
      </div>
    </section>
  );
}
