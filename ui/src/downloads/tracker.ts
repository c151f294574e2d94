// Feeds the store's list of active downloads. An entry is added when the page starts a download,
// follows the back end's "download-progress" events, and takes the run's final status when the run
// ends; finished entries stay until the downloads screen has shown them and closes.
import { t } from '../i18n';
import { useBridgeEvent } from '../lib/useBridgeEvent';
import { batchTitle, shortBatchId } from '../screens/batches/batchList';
import { useAppStore } from '../stores/app';
import type { ActiveDownload, DownloadProgress } from '../types';

export const DOWNLOADING = 'downloading';

let lastRun = 0;

function entryOf(batchId: string): ActiveDownload | undefined {
  return useAppStore.getState().downloads.find((d) => d.batchId === batchId);
}

/**
 * Records that the page starts a download of a batch, and answers the token that the matching
 * `finishDownload` passes. When that batch is already followed as downloading, the back end
 * refuses the second run, so nothing is recorded and the token is null.
 */
export function beginDownload(batchId: string, batchName: string): number | null {
  const store = useAppStore.getState();
  const existing = entryOf(batchId);
  if (existing?.status === DOWNLOADING) return null;
  lastRun += 1;
  if (existing) store.removeDownload(batchId);
  store.addDownload({
    batchId,
    batchName,
    completedFiles: 0,
    totalFiles: 0,
    status: DOWNLOADING,
    run: lastRun,
  });
  return lastRun;
}

/**
 * The page's `start_download` call has answered. The final event normally came first and set the
 * outcome; this covers runs that ended before any event (a refused start, a configuration error) and
 * events that arrive late. An answer of a call that no longer owns the entry changes nothing.
 */
export function finishDownload(batchId: string, run: number | null, succeeded: boolean): void {
  if (run === null) return;
  const entry = entryOf(batchId);
  if (!entry || entry.run !== run || entry.status !== DOWNLOADING) return;
  useAppStore
    .getState()
    .updateDownload(
      batchId,
      succeeded ? { status: 'completed', completedFiles: entry.totalFiles } : { status: 'failed' },
    );
}

function count(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;
}

/** Applies one "download-progress" event to the list. */
export function applyDownloadProgress(payload: unknown): void {
  if (payload === null || typeof payload !== 'object') return;
  const p = payload as Partial<DownloadProgress>;
  if (typeof p.batchId !== 'string' || p.batchId === '' || typeof p.status !== 'string') return;
  const changes: Partial<ActiveDownload> = { status: p.status };
  const completed = count(p.completedFiles);
  const total = count(p.totalFiles);
  if (completed !== undefined) changes.completedFiles = completed;
  if (total !== undefined) changes.totalFiles = total;
  // The run's folder, which the downloads screen offers to open.
  if (typeof p.localPath === 'string' && p.localPath !== '') changes.localPath = p.localPath;

  const store = useAppStore.getState();
  if (entryOf(p.batchId)) {
    store.updateDownload(p.batchId, changes);
  } else if (p.status === DOWNLOADING) {
    // A run the page did not start itself (or started before a reload): follow it all the same,
    // so that it can be watched and cancelled.
    const batch = store.batches.find((b) => b.id === p.batchId);
    store.addDownload({
      batchId: p.batchId,
      batchName: batch ? batchTitle(batch, t) : t('batches.batchId', { id: shortBatchId(p.batchId) }),
      completedFiles: changes.completedFiles ?? 0,
      totalFiles: changes.totalFiles ?? 0,
      ...(changes.localPath ? { localPath: changes.localPath } : {}),
      status: DOWNLOADING,
    });
  }
}

/** Drops the entries whose run has ended. */
export function clearFinishedDownloads(): void {
  const store = useAppStore.getState();
  for (const d of store.downloads) {
    if (d.status !== DOWNLOADING) store.removeDownload(d.batchId);
  }
}

/** The page's listener of "download-progress" for the list of active downloads; run by `App`. */
export function useDownloadEvents(): void {
  useBridgeEvent('download-progress', applyDownloadProgress, 'Downloads');
}
