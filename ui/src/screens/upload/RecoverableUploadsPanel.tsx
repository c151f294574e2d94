import { useState } from 'react';
import { History, Play, RotateCcw, Send, X, type LucideIcon } from 'lucide-react';
import { cancelUpload, restartInNewSession, resumeUpload, retryFailedUploads } from '../../api/commands';
import { describeError } from '../../api/errors';
import { useT } from '../../i18n';
import { ask } from '../../lib/ask';
import { useOneAtATime } from '../../lib/useOneAtATime';
import type { RecoverableUpload } from '../../types';
import { recoverEntryView, type RecoverAction } from './runText';

/** Entries shown before the user asks for all. */
export const RECOVER_FIRST_SHOWN = 5;

const PRIMARY: Record<RecoverAction, { Icon: LucideIcon; label: string; run: (sessionId: string) => Promise<unknown> }> = {
  retry: { Icon: RotateCcw, label: 'upload.run.retryFailed', run: retryFailedUploads },
  newSession: { Icon: Send, label: 'upload.run.newSession', run: restartInNewSession },
  resume: { Icon: Play, label: 'upload.run.resume', run: resumeUpload },
};

const SMALL = 'flex items-center gap-1.5 px-3 py-1.5 text-xs';

interface Props {
  uploads: RecoverableUpload[];
  onChanged: () => void;
}

/** Upload sessions left unfinished, each with the action that continues it, and Abandon. */
export default function RecoverableUploadsPanel({ uploads, onChanged }: Props) {
  const { t } = useT();
  const [busyId, setBusyId] = useState<string | null>(null);
  const [actionError, setActionError] = useState<unknown>(null);
  const [expanded, setExpanded] = useState(false);
  // One action at a time, from the click on: Abandon's question is open before `busyId` is set.
  const oneAtATime = useOneAtATime();

  if (uploads.length === 0) return null;

  /** Runs an action on one session; the list is asked again afterwards, whatever happened. */
  const act = (sessionId: string, command: () => Promise<unknown>, question?: string) =>
    oneAtATime('panel', async () => {
      if (question !== undefined && !(await ask(question, 'Upload'))) return;
      setBusyId(sessionId);
      setActionError(null);
      try {
        await command();
      } catch (failure) {
        setActionError(failure);
      } finally {
        setBusyId(null);
        onChanged();
      }
    });

  const shown = expanded ? uploads : uploads.slice(0, RECOVER_FIRST_SHOWN);
  const hidden = uploads.length - RECOVER_FIRST_SHOWN;

  return (
    <section
      aria-label={t('upload.recover.title')}
      className="card space-y-3 border-amber-300 bg-amber-50 p-4 dark:border-amber-700 dark:bg-amber-950"
    >
      <h2 className="flex items-center gap-2 text-sm font-medium text-amber-900 dark:text-amber-200">
        <History aria-hidden="true" className="h-4 w-4" />
        {t('upload.recover.title')}
      </h2>
      <ul className="space-y-2">
        {shown.map((upload) => {
          const { session } = upload;
          const view = recoverEntryView(upload);
          const primary = PRIMARY[view.action];
          return (
            <li
              key={session.id}
              aria-label={session.jobName}
              className="flex flex-wrap items-center justify-between gap-2 text-xs text-amber-900 dark:text-amber-200"
            >
              <div className="min-w-0">
                <div className="truncate font-medium">{session.jobName}</div>
                <div>
                  {t(view.countKey, { count: view.count, total: view.total })}
                  {' · '}
                  {t(`upload.state.${session.status}`, session.status)}
                </div>
                {session.status === 'closed' && (
                  <div className="text-amber-700 dark:text-amber-400">{t('upload.recover.closedHint')}</div>
                )}
              </div>
              <div className="flex shrink-0 gap-2">
                <button
                  type="button"
                  disabled={busyId !== null}
                  onClick={() => void act(session.id, () => primary.run(session.id))}
                  className={`btn-primary ${SMALL}`}
                >
                  <primary.Icon aria-hidden="true" className="h-3.5 w-3.5" />
                  {t(primary.label)}
                </button>
                <button
                  type="button"
                  disabled={busyId !== null}
                  onClick={() =>
                    void act(session.id, () => cancelUpload(session.id), t('upload.recover.abandonConfirm'))
                  }
                  className={`btn-secondary ${SMALL}`}
                >
                  <X aria-hidden="true" className="h-3.5 w-3.5" />
                  {t('upload.run.abandon')}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {hidden > 0 && (
        <button
          type="button"
          disabled={busyId !== null}
          onClick={() => setExpanded((e) => !e)}
          className="text-xs text-amber-800 underline dark:text-amber-300"
        >
          {expanded ? t('upload.recover.showLess') : t('upload.recover.showAll', { count: hidden })}
        </button>
      )}
      {actionError !== null && <p className="text-xs text-red-600">{describeError(actionError, t)}</p>}
    </section>
  );
}
