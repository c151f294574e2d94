import { useEffect, useState, type ReactNode } from 'react';
import {
  CircleCheck,
  ExternalLink,
  Pause,
  Play,
  Plus,
  RotateCcw,
  Send,
  TriangleAlert,
  X,
  type LucideIcon,
} from 'lucide-react';
import {
  cancelUpload,
  openUploadInAdmin,
  pauseUpload,
  restartInNewSession,
  resumeUpload,
  retryFailedUploads,
  uploadFailedFiles,
} from '../../api/commands';
import { describeError } from '../../api/errors';
import Spinner from '../../components/Spinner';
import { localeFor, useT } from '../../i18n';
import { ask } from '../../lib/ask';
import { formatBytes, formatDuration } from '../../lib/format';
import { useOneAtATime } from '../../lib/useOneAtATime';
import { isUploadActive, useUploadStore } from '../../stores/upload';
import type { FailedUploadFile, UploadProgress } from '../../types';
import { FirstRows } from './FileLists';
import PercentBar from './PercentBar';
import { describeFileFailure, waitingMessageKey } from './runText';
import { useHoldRelease } from './useHoldRelease';
import { useRetryCountdown } from './useRetryCountdown';
import { useServerStatus } from './useServerStatus';

const NOTE = 'rounded-lg p-3 text-xs';
const AMBER_NOTE = `${NOTE} bg-amber-50 text-amber-800 dark:bg-amber-950 dark:text-amber-200`;

function HeaderIcon({ state }: { state: string }) {
  if (state === 'completed') {
    return <CircleCheck aria-hidden="true" data-icon="done" className="h-5 w-5 shrink-0 text-green-600" />;
  }
  if (state === 'uploading' || state === 'waiting') {
    return <Spinner className="h-5 w-5 shrink-0 text-brand-600" />;
  }
  if (['partial', 'failed', 'interrupted', 'error', 'closed'].includes(state)) {
    return <TriangleAlert aria-hidden="true" data-icon="warning" className="h-5 w-5 shrink-0 text-amber-500" />;
  }
  return null;
}

function ActionButton({
  kind,
  Icon,
  label,
  disabled,
  onClick,
}: {
  kind: 'primary' | 'secondary' | 'destructive';
  Icon: LucideIcon;
  label: string;
  disabled: boolean;
  onClick: () => void;
}) {
  const look = kind === 'primary' ? 'btn-primary' : kind === 'secondary' ? 'btn-secondary' : 'btn-secondary text-red-600';
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className={`${look} flex items-center gap-1.5 px-3 py-1.5 text-xs`}
    >
      <Icon aria-hidden="true" className="h-3.5 w-3.5" />
      {label}
    </button>
  );
}

/** Files that failed in this run, asked again whenever the run's failure count or state changes. */
function useFailedFiles(sessionId: string, state: string, failedFiles: number): FailedUploadFile[] {
  const [list, setList] = useState<FailedUploadFile[]>([]);
  useEffect(() => {
    if (failedFiles === 0 || state === 'uploading' || state === 'waiting') {
      setList([]);
      return;
    }
    let current = true;
    uploadFailedFiles(sessionId).then(
      (answer) => current && setList(Array.isArray(answer) ? answer : []),
      () => current && setList([]),
    );
    return () => {
      current = false;
    };
  }, [sessionId, state, failedFiles]);
  return list;
}

interface Props {
  progress: UploadProgress;
  onNewUpload: () => void;
}

/** The current or last run: totals, speed, waits, the service's processing, failures and actions. */
export default function UploadRunCard({ progress, onNewUpload }: Props) {
  const { t, language } = useT();
  const locale = localeFor(language);
  const { state } = progress;
  const active = isUploadActive(progress);

  const [busy, setBusy] = useState(false);
  // A failure belongs to the session it was pressed for, in the state it arrived in: once another
  // session shows or the state moves on, it no longer describes what the card shows.
  const [actionError, setActionError] = useState<{ failure: unknown; sessionId: string; state: string } | null>(null);
  const errorStale = actionError !== null && (actionError.sessionId !== progress.sessionId || actionError.state !== state);
  // Dropped for good, not only hidden: a run that comes back to the same state starts clean.
  if (errorStale) setActionError(null);
  const shownError = actionError !== null && !errorStale ? actionError.failure : null;
  // After an action was answered, its snapshot still offers the buttons of before: they wait for
  // the newer snapshot (or the end record) that shows what the action did, or for what
  // `current_upload` says when neither comes.
  const held = useUploadStore(
    (s) => s.actedOn !== null && s.actedOn === progress && s.progress === progress && s.finished === null,
  );
  useHoldRelease(progress, held);
  const off = busy || held;
  // One action at a time, from the click on: a confirmation is open before `busy` is set.
  const oneAtATime = useOneAtATime();

  const arrivedAt = useUploadStore((s) => (s.progress === progress ? s.progressAt : null));
  const countdown = useRetryCountdown(state === 'waiting' ? progress.retryInSecs : null, progress, arrivedAt);
  const sent = state === 'completed' || state === 'partial';
  const serverStatus = useServerStatus(progress.sessionId, sent);
  const failedList = useFailedFiles(progress.sessionId, state, progress.failedFiles);

  /**
   * Shows a failure against the snapshot of its arrival, not of the press: the run may have moved
   * on while the command ran (uploading to waiting), and the failure must still show. Another
   * session shown by then is not the one that failed, and says nothing of it.
   */
  const showFailure = (pressedOn: UploadProgress, failure: unknown) => {
    const now = useUploadStore.getState().progress;
    if (now === null || now.sessionId !== pressedOn.sessionId) return;
    setActionError({ failure, sessionId: now.sessionId, state: now.state });
  };

  /** Runs a card action; true when its command succeeded. */
  const runAction = async (command: () => Promise<unknown>): Promise<boolean> => {
    const pressedOn = progress;
    const finishedBefore = useUploadStore.getState().finished;
    setBusy(true);
    setActionError(null);
    try {
      await command();
      const store = useUploadStore.getState();
      // Nothing newer came while the command ran: hold the buttons until it does.
      if (store.progress === pressedOn && store.finished === finishedBefore) store.setActedOn(pressedOn);
      store.setFinished(null);
      return true;
    } catch (failure) {
      showFailure(pressedOn, failure);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const pause = () => oneAtATime('card', () => runAction(pauseUpload));
  const resume = () => oneAtATime('card', () => runAction(() => resumeUpload(progress.sessionId)));
  const retryFailed = () => oneAtATime('card', () => runAction(() => retryFailedUploads(progress.sessionId)));
  const newSession = () => oneAtATime('card', () => runAction(() => restartInNewSession(progress.sessionId)));
  const cancel = () =>
    oneAtATime('card', async () => {
      if (!(await ask(t('upload.run.cancelConfirm'), 'Upload'))) return;
      const wasActive = active;
      const { sessionId } = progress;
      if (!(await runAction(() => cancelUpload(sessionId)))) return;
      // A run that is not running sends no further event: the card shows the cancel itself.
      const held = useUploadStore.getState().progress;
      if (!wasActive && held !== null && held.sessionId === sessionId) {
        useUploadStore.getState().setProgress({ ...held, state: 'cancelled', error: null, active: [], retryInSecs: null });
      }
    });
  const openAdmin = () => {
    const pressedOn = progress;
    openUploadInAdmin(pressedOn.jobId).catch((failure: unknown) => showFailure(pressedOn, failure));
  };

  const buttons: ReactNode[] = [];
  const cancelButton = (label: string) => (
    <ActionButton key="cancel" kind="destructive" Icon={X} label={label} disabled={off} onClick={() => void cancel()} />
  );
  const openAdminButton = (
    <ActionButton key="admin" kind="secondary" Icon={ExternalLink} label={t('upload.run.openAdmin')} disabled={false} onClick={openAdmin} />
  );
  const retryButton = progress.failedFiles > 0 && (
    <ActionButton key="retry" kind="primary" Icon={RotateCcw} label={t('upload.run.retryFailed')} disabled={off} onClick={() => void retryFailed()} />
  );
  if (active) {
    buttons.push(
      <ActionButton key="pause" kind="secondary" Icon={Pause} label={t('upload.run.pause')} disabled={off} onClick={() => void pause()} />,
      cancelButton(t('upload.run.cancel')),
    );
  } else if (state === 'paused' || state === 'interrupted' || state === 'error') {
    buttons.push(
      <ActionButton key="resume" kind="primary" Icon={Play} label={t('upload.run.resume')} disabled={off} onClick={() => void resume()} />,
      cancelButton(t('upload.run.cancel')),
    );
  } else if (state === 'closed') {
    buttons.push(
      <ActionButton key="new-session" kind="primary" Icon={Send} label={t('upload.run.newSession')} disabled={off} onClick={() => void newSession()} />,
      cancelButton(t('upload.run.abandon')),
    );
  } else {
    if (state === 'partial' || state === 'failed') buttons.push(retryButton);
    if (state === 'completed' || state === 'partial') buttons.push(openAdminButton);
    buttons.push(
      <ActionButton key="new-upload" kind="secondary" Icon={Plus} label={t('upload.run.newUpload')} disabled={off} onClick={onNewUpload} />,
    );
  }

  const showSpeed = state === 'uploading' && progress.bytesPerSec > 0;
  const serverLabel = serverStatus && t(`upload.server.${serverStatus.status}`, serverStatus.status);

  return (
    <section aria-label={progress.jobName} className="card space-y-4 p-5">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <h2 className="truncate text-sm font-semibold">{progress.jobName}</h2>
          <p className="text-xs text-gray-500 dark:text-gray-400">{t(`upload.state.${state}`, state)}</p>
        </div>
        <HeaderIcon state={state} />
      </div>

      <div className="space-y-1">
        <PercentBar value={progress.uploadedBytes} total={progress.totalBytes} />
        <div className="flex flex-wrap justify-between gap-x-4 text-xs text-gray-500 dark:text-gray-400">
          <span className="flex gap-2">
            <span>{t('upload.run.files', { done: progress.completedFiles, total: progress.totalFiles })}</span>
            {progress.failedFiles > 0 && (
              <span className="text-red-600">{t('upload.run.failedCount', { count: progress.failedFiles })}</span>
            )}
          </span>
          <span data-testid="run-bytes">
            {t('upload.run.bytes', {
              done: formatBytes(progress.uploadedBytes, t, locale),
              total: formatBytes(progress.totalBytes, t, locale),
            })}
            {showSpeed && ` · ${t('upload.run.speed', { speed: formatBytes(progress.bytesPerSec, t, locale) })}`}
            {showSpeed &&
              progress.etaSecs !== null &&
              ` · ${t('upload.run.eta', { eta: formatDuration(progress.etaSecs, t) })}`}
          </span>
        </div>
      </div>

      {state === 'uploading' && progress.active.length > 0 && (
        <ul aria-label={t('upload.state.uploading')} className="space-y-2">
          {progress.active.map((file, i) => (
            <li key={`${i}:${file.filename}`} className="space-y-1 text-xs">
              <div className="flex justify-between gap-3">
                <span className="truncate">{file.filename}</span>
                <span className="shrink-0 text-gray-400">{formatBytes(file.sizeBytes, t, locale)}</span>
              </div>
              <PercentBar value={file.sentBytes} total={file.sizeBytes} />
            </li>
          ))}
        </ul>
      )}

      {state === 'waiting' && (
        <p role="status" className={AMBER_NOTE}>
          {t(waitingMessageKey(progress.error), { seconds: countdown ?? progress.retryInSecs ?? 0 })}
        </p>
      )}

      {!active && progress.error && <p className={AMBER_NOTE}>{describeError(progress.error, t)}</p>}

      {state === 'cancelled' && (
        <p className="text-xs text-gray-500 dark:text-gray-400">{t('upload.run.cancelled')}</p>
      )}

      {sent && (
        <div data-testid="server-box" className={`${NOTE} bg-gray-50 dark:bg-gray-800`}>
          {serverStatus ? (
            <p>
              <span className="font-medium">{serverLabel}</span>
              {' · '}
              {t('upload.server.processed', { done: serverStatus.processedAssets, total: serverStatus.totalAssets })}
            </p>
          ) : (
            <p>{t('upload.server.pending')}</p>
          )}
          <p className="mt-1 text-gray-500 dark:text-gray-400">{t('upload.server.reviewHint')}</p>
        </div>
      )}

      {failedList.length > 0 && (
        <details className="text-xs">
          <summary className="cursor-pointer text-red-600">
            {t('upload.run.failedList', { count: failedList.length })}
          </summary>
          <ul className="selectable mt-1 max-h-40 space-y-0.5 overflow-y-auto">
            <FirstRows items={failedList} moreKey="upload.run.failedMore">
              {(file, i) => (
                <li key={i}>
                  {file.filename}
                  {file.error && (
                    <span className="text-gray-400"> — {describeFileFailure(file.error, t)}</span>
                  )}
                </li>
              )}
            </FirstRows>
          </ul>
        </details>
      )}

      {shownError !== null && <p className="text-xs text-red-600">{describeError(shownError, t)}</p>}

      <div className="flex flex-wrap gap-2">{buttons}</div>
    </section>
  );
}
