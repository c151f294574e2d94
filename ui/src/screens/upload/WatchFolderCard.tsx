import { Eye, EyeOff } from 'lucide-react';
import { useT } from '../../i18n';

/** The watched folder, or the offer to watch one; new photos in it join the queue on their own. */
export default function WatchFolderCard({ path, onToggle }: { path: string | null; onToggle: () => void }) {
  const { t } = useT();
  const Icon = path !== null ? EyeOff : Eye;
  return (
    <div className="card flex items-center justify-between gap-4 p-4">
      <div className="min-w-0">
        <h2 className="text-sm font-medium">{t('upload.watch.title')}</h2>
        {path !== null ? (
          <p title={path} className="selectable truncate text-xs text-gray-500 dark:text-gray-400">
            {t('upload.watch.active', { path })}
          </p>
        ) : (
          <p className="text-xs text-gray-500 dark:text-gray-400">{t('upload.watch.hint')}</p>
        )}
      </div>
      <button type="button" onClick={onToggle} className="btn-secondary flex shrink-0 items-center gap-1.5 text-xs">
        <Icon aria-hidden="true" className="h-3.5 w-3.5" />
        {path !== null ? t('upload.watch.stop') : t('upload.watch.start')}
      </button>
    </div>
  );
}
