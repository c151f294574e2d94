// The desktop notification at the end of an upload run, for a user who is looking elsewhere.
import { isPermissionGranted, requestPermission, sendNotification } from '../bridge';
import { t } from '../i18n';
import type { UploadFinished } from '../types';

/** Same title in both languages. */
export const NOTIFICATION_TITLE = 'Arvelune';

/** The text of the notice for a run's end state, or null when the user ended the run. */
export function finishTextKey(state: string): string | null {
  switch (state) {
    case 'completed':
      return 'upload.notify.completed';
    case 'partial':
    case 'failed':
      return 'upload.notify.withFailures';
    case 'paused':
    case 'cancelled':
      return null;
    default:
      return 'upload.notify.stopped';
  }
}

/**
 * Notifies the end of a run unless the window has the focus. Never fails: a refused permission or a
 * failing notification service shows nothing and says nothing.
 */
export async function notifyUploadFinished(finished: UploadFinished, jobName: string): Promise<void> {
  if (document.hasFocus()) return;
  const key = finishTextKey(finished.state);
  if (key === null) return;
  try {
    const permitted = (await isPermissionGranted()) || (await requestPermission()) === 'granted';
    if (!permitted) return;
    await sendNotification(NOTIFICATION_TITLE, { body: t(key, { name: jobName }) });
  } catch {
    // Nothing to show: the run's end is on the upload screen anyway.
  }
}
