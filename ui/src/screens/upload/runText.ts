// Pure rules behind the run card and the recovery panel: bar percentage, waiting note, per-file
// failure wording, and what a recovery entry says and offers.
import type { TFunction } from '../../i18n';
import type { RecoverableUpload } from '../../types';

/** Percentage of a bar: rounded, never above 100, 0 without a total. */
export function percentOf(value: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((value / total) * 100));
}

/** Text key of the waiting note, chosen by the reason after "UPLOAD_INTERRUPTED:". */
export function waitingMessageKey(error: string | null | undefined): string {
  switch (error ? error.split(':')[1] : undefined) {
    case 'session_finalizing':
      return 'upload.run.waitingFinalizing';
    case 'rate_limited':
      return 'upload.run.waitingBusy';
    case 'server_outdated':
      return 'upload.run.waitingUpdating';
    default:
      return 'upload.run.waiting';
  }
}

/** A file's last error as the upload engine stored it, in the user's words; empty for none. */
export function describeFileFailure(error: string | null | undefined, t: TFunction): string {
  if (!error) return '';
  if (error === 'file: not found') return t('upload.failure.fileMissing');
  if (error === 'file: permission denied') return t('upload.failure.fileLocked');
  if (error.startsWith('file: size changed')) return t('upload.failure.fileChanged');
  if (error.startsWith('file:')) return t('upload.failure.fileUnreadable');
  if (error.startsWith('network')) return t('upload.failure.network');
  if (error === 'asset SKIPPED') return t('upload.failure.skipped');
  if (error.startsWith('asset ')) return t('upload.failure.rejected');
  if (error === 'attempt budget exhausted') return t('upload.failure.tooManyAttempts');
  const http = /^HTTP (\d+)$/.exec(error);
  if (http) return t('upload.failure.http', { status: http[1] });
  return t('upload.failure.other');
}

export type RecoverAction = 'retry' | 'newSession' | 'resume';

export interface RecoverEntryView {
  /** Count text key (plural base) and its values. */
  countKey: string;
  count: number;
  total: number;
  action: RecoverAction;
}

/**
 * What a recovery entry counts and offers: a session that only has failures left is retried; a
 * closed one sends everything not completed in a new session; any other is resumed.
 */
export function recoverEntryView({ session, counts }: RecoverableUpload): RecoverEntryView {
  const closed = session.status === 'closed';
  if (!closed && counts.pending === 0 && counts.failed > 0) {
    return { countKey: 'upload.recover.failed', count: counts.failed, total: counts.total, action: 'retry' };
  }
  return {
    countKey: 'upload.recover.remaining',
    count: closed ? counts.pending + counts.failed : counts.pending,
    total: counts.total,
    action: closed ? 'newSession' : 'resume',
  };
}
