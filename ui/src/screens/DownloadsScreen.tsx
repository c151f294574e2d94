import { useEffect } from 'react';
import { FolderOpen, X } from 'lucide-react';
import { cancelDownload, openInExplorer } from '../api/commands';
import { clearFinishedDownloads, DOWNLOADING } from '../downloads/tracker';
import { useT } from '../i18n';
import { useAppStore } from '../stores/app';
import type { ActiveDownload } from '../types';

/** Share of the files done, in whole percent (halves up); 0 while the total is unknown. */
export function downloadPercent(completedFiles: number, totalFiles: number): number {
  return totalFiles > 0 ? Math.round((completedFiles * 100) / totalFiles) : 0;
}

function barColour(status: string): string {
  if (status === 'failed') return 'bg-red-500';
  if (status === 'completed') return 'bg-green-500';
  return 'bg-brand-600';
}

// Neither action waits for its answer, and a failure shows nothing.
const ignore = () => undefined;

function DownloadCard({ entry }: { entry: ActiveDownload }) {
  const { t } = useT();
  const percent = downloadPercent(entry.completedFiles, entry.totalFiles);
  return (
    <li aria-label={entry.batchName} className="card p-4">
      <div className="flex items-center justify-between gap-4">
        <div className="min-w-0">
          <div className="truncate text-sm font-medium">{entry.batchName}</div>
          <div className="text-xs text-gray-500">
            {t('downloads.progress', { current: entry.completedFiles, total: entry.totalFiles })}
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          {entry.localPath ? (
            <button
              type="button"
              title={t('downloads.openFolder')}
              aria-label={t('downloads.openFolder')}
              onClick={() => void openInExplorer(entry.localPath!).catch(ignore)}
              className="btn-secondary px-2"
            >
              <FolderOpen aria-hidden="true" className="h-3.5 w-3.5" />
            </button>
          ) : null}
          {entry.status === DOWNLOADING && (
            <button
              type="button"
              title={t('downloads.cancel')}
              aria-label={t('downloads.cancel')}
              onClick={() => void cancelDownload(entry.batchId).catch(ignore)}
              className="btn-secondary px-2 text-red-600"
            >
              <X aria-hidden="true" className="h-3.5 w-3.5" />
            </button>
          )}
        </div>
      </div>
      <div
        role="progressbar"
        aria-label={entry.batchName}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="mt-2 h-1.5 overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700"
      >
        {/* The width is set through the style object (CSSOM), which the page's policy does not restrict. */}
        <div
          className={`h-full rounded-full transition-all ${barColour(entry.status)}`}
          style={{ width: `${Math.min(100, Math.max(0, percent))}%` }}
        />
      </div>
    </li>
  );
}

/** The store's active downloads with their progress; runs that ended go once the screen closes. */
export default function DownloadsScreen() {
  const { t } = useT();
  const downloads = useAppStore((s) => s.downloads);

  useEffect(() => clearFinishedDownloads, []);

  return (
    <section className="space-y-4">
      <h1 className="text-xl font-semibold">{t('downloads.title')}</h1>
      {downloads.length === 0 ? (
        <div className="card p-12 text-center text-gray-500">{t('downloads.empty')}</div>
      ) : (
        <ul className="space-y-3" aria-label={t('downloads.title')}>
          {downloads.map((entry) => (
            <DownloadCard key={entry.batchId} entry={entry} />
          ))}
        </ul>
      )}
    </section>
  );
}
