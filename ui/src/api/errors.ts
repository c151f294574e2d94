import { t as sharedT, type TFunction } from '../i18n';
import { SESSION_EXPIRED, useAppStore } from '../stores/app';

/** The text of a failure: the message of an error object, else the value's text form. */
export function errorText(failure: unknown): string {
  if (failure === null || failure === undefined) return '';
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

/** The part after the last ": " (a command's own prefix is dropped), split into code and detail. */
function splitCode(text: string): { segment: string; code: string; detail: string | null } {
  const cut = text.lastIndexOf(': ');
  const segment = cut < 0 ? text : text.slice(cut + 2);
  const colon = segment.indexOf(':');
  return colon < 0
    ? { segment, code: segment, detail: null }
    : { segment, code: segment.slice(0, colon), detail: segment.slice(colon + 1) };
}

/** Whole minutes to wait, at least one. */
function minutesFor(seconds: number): number {
  return Math.max(1, Math.ceil(seconds / 60));
}

// An authentication code that is the whole text or follows a command's "<sentence>: " prefix.
const AUTH_FAILURE =
  /(?:^|: )(AUTH_SESSION_EXPIRED|AUTH_NOT_AUTHENTICATED|AUTH_REFRESH_FAILED|AUTH_RATE_LIMITED:(\d+))$/;

/**
 * Runs one command call that needs the user's sign-in. A refused sign-in takes the page back to the
 * sign-in screen (with its session-expired note) and fails with a readable message; a rate limit
 * or a failed renewal fails with a readable message and keeps the user signed in. Every other
 * failure passes through unchanged.
 */
export async function withAuthRecovery<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (failure) {
    const match = AUTH_FAILURE.exec(errorText(failure));
    if (!match) throw failure;
    const code = match[1];
    if (code === 'AUTH_SESSION_EXPIRED' || code === 'AUTH_NOT_AUTHENTICATED') {
      useAppStore.getState().setAuth(SESSION_EXPIRED);
      throw new Error(sharedT('errors.authExpired'));
    }
    if (code === 'AUTH_REFRESH_FAILED') {
      throw new Error(sharedT('errors.sessionRenewFailed'));
    }
    throw new Error(sharedT('errors.rateLimited', { minutes: minutesFor(Number(match[2])) }));
  }
}

const UPLOAD_INTERRUPTED_REASONS: Record<string, string> = {
  session_unconfirmed: 'upload.errors.sessionUnconfirmed',
  session_race: 'upload.errors.sessionRace',
  session_finalizing: 'upload.errors.sessionFinalizing',
  server_outdated: 'upload.errors.serverOutdated',
};

const CODE_KEYS: Record<string, string> = {
  UPDATE_INSTALLING: 'update.blocked',
  AUTH_UPLOAD_SCOPE_MISSING: 'upload.errors.scopeMissing',
  AUTH_SESSION_EXPIRED: 'errors.authExpired',
  AUTH_NOT_AUTHENTICATED: 'errors.authExpired',
  UPLOAD_SESSION_CLOSED: 'upload.errors.sessionClosed',
  UPLOAD_UNVERIFIED: 'upload.errors.unverified',
  UPLOAD_OTHER_ORG: 'upload.errors.otherOrg',
  UPLOAD_STORE_ERROR: 'upload.errors.store',
  UPLOAD_ALREADY_RUNNING: 'upload.errors.alreadyRunning',
  UPLOAD_NO_FILES: 'upload.errors.noFiles',
  UPLOAD_NO_JOB: 'upload.errors.noJob',
  WATCH_FOLDER_NOT_FOUND: 'upload.errors.watchFolderNotFound',
  WATCH_FOLDER_UNREADABLE: 'upload.errors.watchFolderUnreadable',
  NETWORK_ERROR: 'errors.networkError',
  SERVER_ERROR: 'errors.serverError',
};

/** The text to show for a failure on the upload screens: known codes in words, anything else as is. */
export function describeError(failure: unknown, t: TFunction): string {
  const text = errorText(failure);
  const { code, detail } = splitCode(text);
  if (code === 'UPLOAD_INTERRUPTED') {
    return t((detail !== null && UPLOAD_INTERRUPTED_REASONS[detail]) || 'upload.errors.interrupted');
  }
  if (code === 'RATE_LIMITED') {
    // No usable detail counts as one minute.
    const seconds = detail !== null && /^\d+$/.test(detail.trim()) ? Number(detail.trim()) : 60;
    return t('errors.rateLimited', { minutes: minutesFor(seconds) });
  }
  const key = Object.prototype.hasOwnProperty.call(CODE_KEYS, code) ? CODE_KEYS[code] : undefined;
  return key ? t(key) : text;
}

/** True when the failure is the missing upload scope, with no detail. */
export function isScopeMissing(failure: unknown): boolean {
  return splitCode(errorText(failure)).segment === 'AUTH_UPLOAD_SCOPE_MISSING';
}
