import { useCallback, useEffect, useRef, useState } from 'react';
import { CircleAlert, CircleCheck, CircleX, FolderOpen, Pause } from 'lucide-react';
import { listDownloadHistory, openHistoryFolder } from '../api/commands';
import { errorText } from '../api/errors';
import Spinner from '../components/Spinner';
import { localeFor, useT } from '../i18n';
import { useBridgeEvent } from '../lib/useBridgeEvent';
import type { DownloadHistoryEntry } from '../types';

/** The statuses a run ends with; each one's event reloads the history. */
export const FINAL_RUN_STATUSES: readonly string[] = ['completed', 'partial', 'failed', 'cancelled', 'interrupted'];

const HISTORY_LIMIT = 100;

/** Local date and time of a time stamp in the interface language; "—" when there is none. */
export function historyDate(stamp: string | null | undefined, language: string): string {
  if (!stamp) return '—';
  const when = new Date(stamp);
  if (Number.isNaN(when.getTime())) return stamp;
  return new Intl.DateTimeFormat(localeFor(language), { dateStyle: 'medium', timeStyle: 'short' }).format(when);
}

const has = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

const STATUS_ICONS: Record<string, { Icon: typeof CircleCheck; className: string }> = {
  completed: { Icon: CircleCheck, className: 'text-emerald-600' },
  partial: { Icon: CircleAlert, className: 'text-amber-600' },
  failed: { Icon: CircleX, className: 'text-red-600' },
  cancelled: { Icon: Pause, className: 'text-amber-600' },
  interrupted: { Icon: CircleAlert, className: 'text-gray-500' },
};

/** The icon of a run's status; a running or unknown status spins. */
export function HistoryStatusIcon({ status }: { status: string }) {
  const look = has(STATUS_ICONS, status) ? STATUS_ICONS[status] : null;
  const size = 'mt-0.5 h-5 w-5 shrink-0';
  if (!look) return <Spinner className={`${size} text-brand-600`} />;
  const { Icon, className } = look;
  return <Icon aria-hidden="true" data-status={status} className={`${size} ${className}`} />;
}

const PILL_LOOK: Record<string, string> = {
  completed: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-900 dark:text-emerald-300',
  partial: 'bg-amber-100 text-amber-700 dark:bg-amber-900 dark:text-amber-300',
  failed: 'bg-red-100 text-red-700 dark:bg-red-900 dark:text-red-300',
  cancelled: 'bg-amber-100 text-amber-700 dark:bg-amber-900 dark:text-amber-300',
  interrupted: 'bg-gray-200 text-gray-700 dark:bg-gray-700 dark:text-gray-300',
};
const RUNNING_PILL = 'bg-brand-100 text-brand-700 dark:bg-brand-900 dark:text-brand-300';

function HistoryCard({ entry, onOpen }: { entry: DownloadHistoryEntry; onOpen: (id: string) => void }) {
  const { t, language } = useT();
  return (
    <li aria-label={entry.batchId} className="card flex items-start justify-between gap-4 p-4">
      <div className="flex min-w-0 gap-3">
        <HistoryStatusIcon status={entry.status} />
        <div className="min-w-0">
          <div className="truncate text-sm font-medium">
            <span className="selectable">{`${entry.batchId.slice(0, 8)}…`}</span>
            {entry.batchLabel ? (
              <span className="ml-2 text-xs font-normal text-gray-500">{entry.batchLabel}</span>
            ) : null}
            {entry.flatMode && (
              <span className="ml-2 rounded bg-gray-200 px-1.5 py-0.5 text-[10px] font-medium text-gray-700 dark:bg-gray-700 dark:text-gray-300">
                {t('history.flatModeBadge')}
              </span>
            )}
          </div>
          <div className="mt-0.5 text-xs text-gray-500">
            {historyDate(entry.completedAt || entry.startedAt, language)}
            {' · '}
            {t('history.fileCount', { completed: entry.completedFiles, total: entry.totalFiles })}
            {entry.failedFiles > 0 && (
              <span className="ml-1 text-red-600">{t('history.failedCount', { count: entry.failedFiles })}</span>
            )}
          </div>
          {entry.errorMessage ? (
            <div className="selectable mt-1 break-words font-mono text-xs text-red-600">{entry.errorMessage}</div>
          ) : null}
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <span
          className={`rounded-full px-2.5 py-0.5 text-xs font-medium ${
            has(PILL_LOOK, entry.status) ? PILL_LOOK[entry.status] : RUNNING_PILL
          }`}
        >
          {t(`history.status.${entry.status}`)}
        </span>
        {entry.localPath ? (
          <button
            type="button"
            title={t('history.openFolder')}
            aria-label={t('history.openFolder')}
            onClick={() => onOpen(entry.id)}
            className="btn-secondary px-2"
          >
            <FolderOpen aria-hidden="true" className="h-3.5 w-3.5" />
          </button>
        ) : null}
      </div>
    </li>
  );
}

/** The last recorded download runs, newest first; reloads whenever a run ends. */
export default function HistoryScreen() {
  const { t } = useT();
  const [entries, setEntries] = useState<DownloadHistoryEntry[]>([]);
  const [firstLoad, setFirstLoad] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Loads are not serialised: each answer replaces the entries when it arrives.
  const load = useCallback(async () => {
    setError(null);
    try {
      const answer = await listDownloadHistory(HISTORY_LIMIT, 0);
      if (mounted.current) setEntries(Array.isArray(answer) ? answer : []);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) setFirstLoad(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useBridgeEvent<unknown>(
    'download-progress',
    (payload) => {
      const status =
        payload !== null && typeof payload === 'object' ? (payload as { status?: unknown }).status : undefined;
      if (typeof status === 'string' && FINAL_RUN_STATUSES.includes(status)) void load();
    },
    'History',
  );

  const open = async (historyId: string) => {
    try {
      await openHistoryFolder(historyId);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
  };

  return (
    <section className="space-y-4">
      <h1 className="text-xl font-semibold">{t('history.title')}</h1>
      {error !== null && (
        <div
          role="alert"
          className="selectable rounded-lg border border-red-200 bg-red-50 p-4 font-mono text-xs text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300"
        >
          {error}
        </div>
      )}
      {entries.length === 0 ? (
        firstLoad ? (
          <div role="status" className="flex justify-center py-12">
            <Spinner className="h-6 w-6 text-brand-600" />
          </div>
        ) : (
          <div className="card p-12 text-center">
            <p className="text-gray-500">{t('history.empty')}</p>
            <p className="mt-2 text-xs text-gray-400">{t('history.emptyHint')}</p>
          </div>
        )
      ) : (
        <ul className="space-y-3" aria-label={t('history.title')}>
          {entries.map((entry) => (
            <HistoryCard key={entry.id} entry={entry} onOpen={(id) => void open(id)} />
          ))}
        </ul>
      )}
    </section>
  );
}
