import { useCallback, useEffect, useRef, useState } from 'react';
import { Upload } from 'lucide-react';
import { recoverableUploads, scanUploadPaths, startUpload, startWatchFolder, stopWatchFolder } from '../api/commands';
import { describeError } from '../api/errors';
import { openDialog } from '../bridge';
import Spinner from '../components/Spinner';
import { useT } from '../i18n';
import { useBridgeEvent } from '../lib/useBridgeEvent';
import { isUploadActive, useUploadStore, type StartFailure } from '../stores/upload';
import type { RecoverableUpload } from '../types';
import DropZone from './upload/DropZone';
import { LeftOutList } from './upload/FileLists';
import JobPicker from './upload/JobPicker';
import { collectLeftOut } from './upload/leftOut';
import RecoverableUploadsPanel from './upload/RecoverableUploadsPanel';
import UploadRunCard from './upload/UploadRunCard';
import WatchFolderCard from './upload/WatchFolderCard';

/** What the file dialog offers; the back end's scan decides in the end. */
const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'tif', 'tiff', 'webp'];

/** The paths of a drop, as the shell reports them. */
function droppedPaths(payload: unknown): string[] {
  const paths = payload !== null && typeof payload === 'object' ? (payload as { paths?: unknown }).paths : undefined;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
}

/** A dialog's answer as a list of paths: none when cancelled. */
function chosenPaths(answer: string | string[] | null): string[] {
  if (answer === null) return [];
  return typeof answer === 'string' ? [answer] : answer;
}

/** Composes an upload (job, files, watch folder) and follows its run; lists unfinished uploads. */
export default function UploadScreen() {
  const { t } = useT();
  const job = useUploadStore((s) => s.job);
  const queueLength = useUploadStore((s) => s.queue.length);
  const progress = useUploadStore((s) => s.progress);
  const finished = useUploadStore((s) => s.finished);
  const watchPath = useUploadStore((s) => s.watchPath);
  const leftOut = useUploadStore((s) => s.leftOut);
  const active = isUploadActive(progress);

  const [recoverable, setRecoverable] = useState<RecoverableUpload[]>([]);
  const [dragging, setDragging] = useState(false);
  const [scanning, setScanning] = useState(false);
  const starting = useUploadStore((s) => s.pendingStart !== null);
  // A start's failure lives in the store: its answer may come while the screen is not shown.
  const startFailure = useUploadStore((s) => s.startFailure);
  // The last failure of this screen's own actions, whether a scan made it (a scan's failure also
  // shows next to the run card, where drops still land), and the start's failure held when it came.
  const [error, setError] = useState<{ failure: unknown; fromScan: boolean; after: StartFailure | null } | null>(null);
  // The line says the latest failure: a start that failed since the screen's own failure came wins.
  const shownError = error === null || (startFailure !== null && startFailure !== error.after) ? startFailure : error;
  const fail = (failure: unknown, fromScan: boolean) =>
    setError({ failure, fromScan, after: useUploadStore.getState().startFailure });

  /** The screen has one failure line: the next action clears whatever it says. */
  const clearError = () => {
    setError(null);
    useUploadStore.getState().setStartFailure(null);
  };

  // Only the answer of the newest request counts: an older list could still name a session that
  // has been resumed since.
  const recoverableRequest = useRef(0);
  const loadRecoverable = useCallback(async () => {
    const request = ++recoverableRequest.current;
    let list: RecoverableUpload[] = [];
    try {
      const answer = await recoverableUploads();
      if (Array.isArray(answer)) list = answer;
    } catch {
      // No panel rather than a message: the list is asked again after the next run.
    }
    if (request === recoverableRequest.current) setRecoverable(list);
  }, []);

  useEffect(() => {
    if (!active) void loadRecoverable();
  }, [active, finished, loadRecoverable]);

  const scan = async (paths: string[]) => {
    if (paths.length === 0) return;
    setScanning(true);
    clearError();
    try {
      // The store takes the answer even when the screen has closed meanwhile.
      useUploadStore.getState().addScan(await scanUploadPaths(paths));
    } catch (failure) {
      fail(failure, true);
    } finally {
      setScanning(false);
    }
  };

  // Drops count only while this screen shows; the shell gives the dropped paths.
  useBridgeEvent('drag-enter', () => setDragging(true), 'Upload');
  useBridgeEvent('drag-over', () => setDragging(true), 'Upload');
  useBridgeEvent('drag-leave', () => setDragging(false), 'Upload');
  useBridgeEvent(
    'drag-drop',
    (payload: unknown) => {
      setDragging(false);
      void scan(droppedPaths(payload));
    },
    'Upload',
  );

  /** A dialog that fails shows nothing and changes nothing, like one that was cancelled. */
  const pickAndScan = async (directory: boolean) => {
    let answer: string | string[] | null = null;
    try {
      answer = await openDialog(
        directory
          ? { directory: true }
          : { multiple: true, filters: [{ name: t('upload.files.imagesFilter'), extensions: IMAGE_EXTENSIONS }] },
      );
    } catch {
      return;
    }
    await scan(chosenPaths(answer));
  };

  const toggleWatch = async () => {
    clearError();
    const store = useUploadStore.getState();
    try {
      if (store.watchPath !== null) {
        await stopWatchFolder();
        store.setWatchPath(null);
        return;
      }
      const [path] = chosenPaths(await openDialog({ directory: true }));
      if (path === undefined) return;
      await startWatchFolder(path);
      store.setWatchPath(path);
    } catch (failure) {
      fail(failure, false);
    }
  };

  const start = async () => {
    const store = useUploadStore.getState();
    const chosen = store.job;
    // A start still waiting for its answer, also one sent before the screen was last left, holds
    // the button: a second press would send the same photos again.
    if (chosen === null || store.queue.length === 0 || store.pendingStart !== null) return;
    clearError();
    // Only these paths leave the queue: files that join it meanwhile wait for the next upload.
    const paths = store.queue.map((f) => f.path);
    store.setPendingStart({ paths });
    store.setLeftOut([]);
    try {
      const result = await startUpload(chosen.id, chosen.name, paths);
      const leftOutNow = collectLeftOut(result);
      const after = useUploadStore.getState();
      after.removePaths(paths);
      after.setLeftOut(leftOutNow);
      if (!result?.sessionId) after.setStartFailure({ failure: 'UPLOAD_NO_FILES' });
      after.setFinished(null);
    } catch (failure) {
      useUploadStore.getState().setStartFailure({ failure });
    } finally {
      useUploadStore.getState().setPendingStart(null);
    }
  };

  const newUpload = () => {
    const store = useUploadStore.getState();
    store.setProgress(null);
    store.setFinished(null);
    store.setLeftOut([]);
    // The composer comes back for a new upload, not with how an earlier start failed.
    store.setStartFailure(null);
  };

  const startDisabled = job === null || queueLength === 0 || starting || scanning;

  return (
    <section className="space-y-4">
      <div>
        <h1 className="text-xl font-semibold">{t('upload.title')}</h1>
        <p className="text-sm text-gray-500 dark:text-gray-400">{t('upload.subtitle')}</p>
      </div>

      {!active && (
        <RecoverableUploadsPanel
          uploads={progress === null ? recoverable : recoverable.filter((r) => r.session.id !== progress.sessionId)}
          onChanged={() => void loadRecoverable()}
        />
      )}

      {progress !== null && <UploadRunCard progress={progress} onNewUpload={newUpload} />}

      <LeftOutList files={leftOut} />

      {progress !== null && queueLength > 0 && (
        <p className="text-xs text-gray-500 dark:text-gray-400">
          {t('upload.files.waitingForNext', { count: queueLength })}
        </p>
      )}

      {progress !== null && error?.fromScan && (
        <p role="alert" className="text-sm text-red-600">
          {describeError(error.failure, t)}
        </p>
      )}

      {progress === null && (
        <>
          <JobPicker selected={job} onSelect={(j) => useUploadStore.getState().setJob(j)} disabled={starting} />
          <DropZone
            dragging={dragging}
            scanning={scanning}
            onPickFiles={() => void pickAndScan(false)}
            onPickFolder={() => void pickAndScan(true)}
          />
          <WatchFolderCard path={watchPath} onToggle={() => void toggleWatch()} />
          {shownError !== null && <p role="alert" className="text-sm text-red-600">{describeError(shownError.failure, t)}</p>}
          <div className="flex items-center justify-end gap-3">
            {job === null && queueLength > 0 && (
              <span className="text-xs text-gray-500 dark:text-gray-400">{t('upload.chooseJob')}</span>
            )}
            <button
              type="button"
              disabled={startDisabled}
              title={job !== null ? t('upload.startTo', { name: job.name }) : undefined}
              onClick={() => void start()}
              className="btn-primary flex items-center gap-2"
            >
              {starting ? <Spinner className="h-4 w-4" /> : <Upload aria-hidden="true" className="h-4 w-4" />}
              {t('upload.start', { count: queueLength })}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
