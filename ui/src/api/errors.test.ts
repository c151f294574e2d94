import { describe, expect, it } from 'vitest';
import { changeLanguage, t } from '../i18n';
import { SESSION_EXPIRED, useAppStore } from '../stores/app';
import { describeError, errorText, isScopeMissing, withAuthRecovery } from './errors';

const SIGNED_IN = { isAuthenticated: true, userId: 'u1', orgId: 'o1', orgName: null, sessionExpired: false };

describe('describeError', () => {
  // failure, key of the text shown (null: the failure's own text, unchanged), values
  const table: [unknown, string | null, Record<string, number>?][] = [
    ['UPDATE_INSTALLING', 'update.blocked'],
    ['Download failed: UPDATE_INSTALLING', 'update.blocked'],
    ['AUTH_UPLOAD_SCOPE_MISSING', 'upload.errors.scopeMissing'],
    ['AUTH_SESSION_EXPIRED', 'errors.authExpired'],
    ['AUTH_NOT_AUTHENTICATED', 'errors.authExpired'],
    ['AUTH_NOT_AUTHENTICATED:claims unreadable', 'errors.authExpired'],
    ['UPLOAD_INTERRUPTED:session_unconfirmed', 'upload.errors.sessionUnconfirmed'],
    ['UPLOAD_INTERRUPTED:session_race', 'upload.errors.sessionRace'],
    ['UPLOAD_INTERRUPTED:session_finalizing', 'upload.errors.sessionFinalizing'],
    ['UPLOAD_INTERRUPTED:server_outdated', 'upload.errors.serverOutdated'],
    ['UPLOAD_INTERRUPTED:network', 'upload.errors.interrupted'],
    ['UPLOAD_INTERRUPTED:rate_limited:30', 'upload.errors.interrupted'],
    ['UPLOAD_INTERRUPTED', 'upload.errors.interrupted'],
    ['UPLOAD_SESSION_CLOSED:finalized', 'upload.errors.sessionClosed'],
    ['UPLOAD_UNVERIFIED', 'upload.errors.unverified'],
    ['UPLOAD_OTHER_ORG', 'upload.errors.otherOrg'],
    ['UPLOAD_STORE_ERROR:disk I/O error', 'upload.errors.store'],
    ['UPLOAD_ALREADY_RUNNING', 'upload.errors.alreadyRunning'],
    ['UPLOAD_NO_FILES', 'upload.errors.noFiles'],
    [new Error('UPLOAD_NO_JOB'), 'upload.errors.noJob'],
    ['WATCH_FOLDER_NOT_FOUND', 'upload.errors.watchFolderNotFound'],
    ['WATCH_FOLDER_UNREADABLE', 'upload.errors.watchFolderUnreadable'],
    ['RATE_LIMITED', 'errors.rateLimited', { minutes: 1 }],
    ['RATE_LIMITED:', 'errors.rateLimited', { minutes: 1 }],
    ['RATE_LIMITED:0', 'errors.rateLimited', { minutes: 1 }],
    ['RATE_LIMITED:60', 'errors.rateLimited', { minutes: 1 }],
    ['RATE_LIMITED:90', 'errors.rateLimited', { minutes: 2 }],
    ['RATE_LIMITED:3600', 'errors.rateLimited', { minutes: 60 }],
    ['NETWORK_ERROR', 'errors.networkError'],
    ['SERVER_ERROR', 'errors.serverError'],
    ['SERVER_ERROR:503', 'errors.serverError'],
    // No known code: shown as it arrived.
    ['Failed to load settings: unable to open database file', null],
    ['UPLOAD_STORE_ERROR:UNIQUE constraint failed: upload_files.path', null],
    ['UPLOAD_NOT_RESUMABLE:completed', null],
    ['AUTH_RATE_LIMITED:30', null],
    ['upload_no_job', null],
    [new Error('Session expirée. Veuillez vous reconnecter.'), null],
  ];

  it.each(['fr', 'en'] as const)('%s: words each code by the table', async (lang) => {
    await changeLanguage(lang);
    for (const [failure, key, values] of table) {
      const expected = key === null ? errorText(failure) : t(key, values);
      expect(describeError(failure, t), String(failure)).toBe(expected);
    }
  });

  it('shows the texts of the current language', async () => {
    expect(describeError('NETWORK_ERROR', t)).toBe('Erreur réseau. Vérifiez votre connexion.');
    expect(describeError('Download failed: RATE_LIMITED:61', t)).toBe(
      'Trop de demandes envoyées depuis votre réseau. Réessayez dans 2 min.',
    );
    await changeLanguage('en');
    expect(describeError('SERVER_ERROR:503', t)).toBe('Server error. Try again later.');
    expect(describeError('UPLOAD_NO_JOB', t)).toBe('Choose a job.');
  });

  it.each([
    [null, ''],
    [undefined, ''],
    ['', ''],
    [42, '42'],
    [{ message: 'from an object' }, 'from an object'],
  ])('gives the text form of %s', (failure, expected) => {
    expect(describeError(failure, t)).toBe(expected);
  });
});

describe('isScopeMissing', () => {
  it.each([
    ['AUTH_UPLOAD_SCOPE_MISSING', true],
    ['Upload failed: AUTH_UPLOAD_SCOPE_MISSING', true],
    [new Error('x: y: AUTH_UPLOAD_SCOPE_MISSING'), true],
    ['AUTH_UPLOAD_SCOPE_MISSING:detail', false],
    ['AUTH_UPLOAD_SCOPE_MISSING: more', false],
    ['XAUTH_UPLOAD_SCOPE_MISSING', false],
    ['AUTH_SESSION_EXPIRED', false],
    [null, false],
  ])('%s → %s', (failure, expected) => {
    expect(isScopeMissing(failure)).toBe(expected);
  });
});

describe('withAuthRecovery', () => {
  const failWith = (failure: unknown) => () => Promise.reject(failure);

  async function failureOf(p: Promise<unknown>): Promise<unknown> {
    try {
      await p;
    } catch (e) {
      return e;
    }
    throw new Error('the call did not fail');
  }

  it('passes an answer on unchanged', async () => {
    const answer = { batches: [] };
    await expect(withAuthRecovery(() => Promise.resolve(answer))).resolves.toBe(answer);
  });

  it.each([
    'AUTH_SESSION_EXPIRED',
    'AUTH_NOT_AUTHENTICATED',
    'Download failed: AUTH_SESSION_EXPIRED',
    'Retry failed: AUTH_NOT_AUTHENTICATED',
  ])('"%s" signs out with the note and fails with the expired message', async (failure) => {
    useAppStore.getState().setAuth(SIGNED_IN);
    const batches = [{ id: 'b1' }] as never;
    useAppStore.getState().setBatches(batches);
    const err = await failureOf(withAuthRecovery(failWith(failure)));
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('Session expirée. Veuillez vous reconnecter.');
    expect(useAppStore.getState().auth).toEqual(SESSION_EXPIRED);
    // Nothing else is cleared.
    expect(useAppStore.getState().batches).toBe(batches);
  });

  it.each([
    ['AUTH_RATE_LIMITED:0', 1],
    ['AUTH_RATE_LIMITED:1', 1],
    ['AUTH_RATE_LIMITED:60', 1],
    ['AUTH_RATE_LIMITED:61', 2],
    ['Download failed: AUTH_RATE_LIMITED:600', 10],
  ])('"%s" fails with %d minute(s) and keeps the user signed in', async (failure, minutes) => {
    useAppStore.getState().setAuth(SIGNED_IN);
    const err = await failureOf(withAuthRecovery(failWith(failure)));
    expect((err as Error).message).toBe(t('errors.rateLimited', { minutes }));
    expect((err as Error).message).toContain(`${minutes} min`);
    expect(useAppStore.getState().auth.isAuthenticated).toBe(true);
  });

  it('words a failed renewal and keeps the user signed in', async () => {
    useAppStore.getState().setAuth(SIGNED_IN);
    await changeLanguage('en');
    const err = await failureOf(withAuthRecovery(failWith('AUTH_REFRESH_FAILED')));
    expect((err as Error).message).toBe(
      "Couldn't renew your session. Check your connection and try again.",
    );
    expect(useAppStore.getState().auth.isAuthenticated).toBe(true);
  });

  it('makes its message in the language current at the failure', async () => {
    await changeLanguage('en');
    const err = await failureOf(withAuthRecovery(failWith('AUTH_SESSION_EXPIRED')));
    expect((err as Error).message).toBe('Session expired. Please sign in again.');
  });

  it.each([
    'AUTH_NOT_AUTHENTICATED:claims unreadable',
    'AUTH_SESSION_EXPIRED_SOON',
    'XAUTH_SESSION_EXPIRED',
    'AUTH_RATE_LIMITED:',
    'AUTH_RATE_LIMITED:abc',
    'Download failed:AUTH_SESSION_EXPIRED',
    'AUTH_UPLOAD_SCOPE_MISSING',
    'Network error: timed out',
  ])('passes "%s" on unchanged and leaves the user signed in', async (failure) => {
    useAppStore.getState().setAuth(SIGNED_IN);
    expect(await failureOf(withAuthRecovery(failWith(failure)))).toBe(failure);
    expect(useAppStore.getState().auth.isAuthenticated).toBe(true);
  });

  it('passes a non-text failure on as the same value', async () => {
    const failure = new Error('boom');
    expect(await failureOf(withAuthRecovery(failWith(failure)))).toBe(failure);
  });
});
