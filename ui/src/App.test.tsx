import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import App from './App';
import type { AuthState } from './types';
import { useAppStore } from './stores/app';
import { useUploadStore } from './stores/upload';
import { deferred, installBridge, type FakeBridge } from './test/fakeBridge';
import { settingsFixture } from './test/fixtures';

const SIGNED_OUT: AuthState = { isAuthenticated: false, userId: null, orgId: null, orgName: null, sessionExpired: false };
const EXPIRED: AuthState = { ...SIGNED_OUT, sessionExpired: true };
const SIGNED_IN: AuthState = { isAuthenticated: true, userId: 'u1', orgId: 'o1', orgName: null, sessionExpired: false };


let info: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
  error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

// What every page asks at start besides the sign-in state: the update state with its hold, and the
// upload snapshots.
const PAGE_START = {
  get_app_update_state: () => ({ phase: 'idle', version: null, installAt: null, revision: 0 }),
  set_app_update_hold: () => null,
  current_upload: () => null,
  watch_folder_path: () => null,
};

function start(auth: AuthState | (() => unknown), language = 'fr'): FakeBridge {
  const bridge = installBridge({
    ...PAGE_START,
    get_auth_state: typeof auth === 'function' ? auth : () => auth,
    get_settings: () => settingsFixture(language),
    start_login: () => SIGNED_IN,
  });
  render(<App />);
  return bridge;
}

const signInButton = () => screen.findByRole('button', { name: 'Se connecter' });
const rail = () => screen.getByRole('navigation');
const heading = () => screen.findByRole('heading', { level: 1 });
/** The title of the screen shown in the signed-in frame, once the frame is there. */
const screenTitle = async () =>
  (await within(await screen.findByRole('main')).findByRole('heading', { level: 1 })).textContent;

describe('App start', () => {
  it('asks the sign-in state and the settings once each', async () => {
    const bridge = start(SIGNED_OUT);
    await signInButton();
    await waitFor(() => expect(bridge.callsOf('get_settings')).toHaveLength(1));
    expect(bridge.callsOf('get_auth_state')).toEqual([{}]);
    expect(info).toHaveBeenCalledWith('[App] getAuthState resolved:', SIGNED_OUT);
  });

  it('signed out: the sign-in screen, no rail', async () => {
    start(SIGNED_OUT);
    expect((await heading()).textContent).toBe('Connexion à Arvelune');
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a fresh sign-in shows the rail and the batches screen', async () => {
    const bridge = start(SIGNED_OUT);
    fireEvent.click(await signInButton());
    expect(bridge.callsOf('start_login')).toEqual([{}]);
    expect((await screen.findByRole('heading', { name: 'Lots disponibles' })).tagName).toBe('H1');
    expect(window.location.hash).toBe('#/batches');
    const links = within(rail()).getAllByRole('link');
    expect(links.map((l) => [l.getAttribute('aria-label'), l.getAttribute('title'), l.getAttribute('href')])).toEqual([
      ['Téléverser', 'Téléverser', '#/upload'],
      ['Lots', 'Lots', '#/batches'],
      ['Téléchargements', 'Téléchargements', '#/downloads'],
      ['Historique', 'Historique', '#/history'],
      ['Paramètres', 'Paramètres', '#/settings'],
    ]);
    expect(links.map((l) => l.getAttribute('aria-current'))).toEqual([null, 'page', null, null, null]);
    expect(within(rail()).getByText('AV')).toBeTruthy();
  });

  it('applies the stored language', async () => {
    start(SIGNED_OUT, 'en');
    expect(await screen.findByRole('heading', { name: 'Sign in to Arvelune' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
  });

  it('stays French when the settings cannot be read', async () => {
    const bridge = installBridge({
      ...PAGE_START,
      get_auth_state: () => SIGNED_OUT,
      get_settings: () => {
        throw 'Failed to load settings: disk I/O error';
      },
    });
    render(<App />);
    await signInButton();
    await waitFor(() => expect(bridge.callsOf('get_settings')).toHaveLength(1));
    await act(async () => undefined);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Connexion à Arvelune');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('routes', () => {
  it.each([
    ['#/upload', 'Téléverser des photos'],
    ['#/batches', 'Lots disponibles'],
    ['#/downloads', 'Téléchargements en cours'],
    ['#/history', 'Historique des téléchargements'],
    ['#/settings', 'Paramètres'],
  ])('%s shows its screen and marks its link', async (hash, title) => {
    window.location.hash = hash;
    start(SIGNED_IN);
    expect(await screenTitle()).toBe(title);
    const current = within(rail())
      .getAllByRole('link')
      .filter((l) => l.getAttribute('aria-current') === 'page');
    expect(current.map((l) => l.getAttribute('href'))).toEqual([hash]);
  });

  it.each(['', '#/', '#/nowhere', '#/batches/extra'])(
    'address %j is replaced by /batches without a new history entry',
    async (hash) => {
      window.location.hash = hash;
      const entries = window.history.length;
      start(SIGNED_IN);
      expect(await screenTitle()).toBe('Lots disponibles');
      expect(window.location.hash).toBe('#/batches');
      expect(window.history.length).toBe(entries);
    },
  );

  it('the rail switches screens', async () => {
    start(SIGNED_IN);
    await screenTitle();
    fireEvent.click(within(rail()).getByRole('link', { name: 'Historique' }));
    expect((await screen.findByRole('heading', { name: 'Historique des téléchargements' })).tagName).toBe('H1');
    expect(within(rail()).getByRole('link', { name: 'Historique' }).getAttribute('aria-current')).toBe('page');
    expect(within(rail()).getByRole('link', { name: 'Lots' }).getAttribute('aria-current')).toBeNull();
  });

  it('rail labels follow the language', async () => {
    start(SIGNED_IN, 'en');
    await screen.findByRole('heading', { name: 'Available Batches' });
    expect(within(rail()).getAllByRole('link').map((l) => l.getAttribute('aria-label'))).toEqual([
      'Upload',
      'Batches',
      'Downloads',
      'History',
      'Settings',
    ]);
  });
});

describe('sign-in gate', () => {
  it('a sign-in that completes first is not overwritten by the start-up answer', async () => {
    const answer = deferred<AuthState>();
    start(() => answer.promise);
    fireEvent.click(await signInButton());
    await screen.findByRole('navigation');
    await act(async () => answer.resolve(SIGNED_OUT));
    expect(useAppStore.getState().auth).toEqual(SIGNED_IN);
    expect(screen.getByRole('navigation')).toBeTruthy();
  });

  it('the session-expired note: kept while waiting, hidden by a failure, back on retry', async () => {
    const login = deferred<AuthState>();
    const bridge = start(EXPIRED);
    bridge.handlers.start_login = () => login.promise;
    const note = () => screen.queryByText('Session expirée. Veuillez vous reconnecter.');
    fireEvent.click(await signInButton());
    expect(note()).not.toBeNull();
    expect(screen.getByText('En attente de connexion dans votre navigateur…')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();

    await act(async () => login.reject('Callback error: access_denied'));
    expect(note()).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe('Callback error: access_denied');

    bridge.handlers.start_login = () => SIGNED_IN;
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(note()).not.toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    await screen.findByRole('navigation');
    expect(bridge.callsOf('start_login')).toHaveLength(2);
  });

  it('an expired sign-in mid-session returns to the sign-in screen with the note, then to the same screen', async () => {
    window.location.hash = '#/history';
    start(SIGNED_IN);
    await screen.findByRole('heading', { name: 'Historique des téléchargements' });
    act(() => useAppStore.getState().setAuth(EXPIRED));
    expect(await screen.findByText('Session expirée. Veuillez vous reconnecter.')).toBeTruthy();
    expect(window.location.hash).toBe('#/history');
    fireEvent.click(await signInButton());
    expect(await screenTitle()).toBe('Historique des téléchargements');
  });

  it('after a sign-out from the settings screen: no note, and the settings screen after the next sign-in', async () => {
    window.location.hash = '#/settings';
    start(SIGNED_IN);
    await screen.findByRole('heading', { name: 'Paramètres' });
    act(() => useAppStore.getState().clearAuth());
    await signInButton();
    expect(screen.queryByText('Session expirée. Veuillez vous reconnecter.')).toBeNull();
    fireEvent.click(await signInButton());
    expect(await screenTitle()).toBe('Paramètres');
  });

  it('a start-up failure shows the bar under the sign-in screen only, until the page reloads', async () => {
    start(() => {
      throw 'bridge down';
    });
    const bar = await screen.findByRole('alert');
    expect(bar.textContent).toBe('Backend: bridge down');
    expect(error).toHaveBeenCalledWith('[App] getAuthState failed:', 'bridge down');

    fireEvent.click(await signInButton());
    await screen.findByRole('navigation');
    expect(screen.queryByText(/^Backend: /)).toBeNull();

    act(() => useAppStore.getState().clearAuth());
    expect((await screen.findByText(/^Backend: /)).textContent).toBe('Backend: bridge down');
  });
});

describe('upload busy dot', () => {
  it.each([
    ['uploading', true],
    ['waiting', true],
    ['paused', false],
    ['cancelled', false],
    ['completed', false],
  ])('state %s → dot shown: %s', async (state, shown) => {
    start(SIGNED_IN);
    await screen.findByRole('navigation');
    act(() => useUploadStore.getState().setProgress({ state } as never));
    const dot = screen.queryByTestId('upload-busy-dot');
    expect(dot !== null).toBe(shown);
    if (dot) expect(within(rail()).getByRole('link', { name: 'Téléverser' }).contains(dot)).toBe(true);
  });

  it('goes when the run ends', async () => {
    start(SIGNED_IN);
    await screen.findByRole('navigation');
    act(() => useUploadStore.getState().setProgress({ state: 'uploading' } as never));
    expect(screen.queryByTestId('upload-busy-dot')).not.toBeNull();
    act(() => useUploadStore.getState().setProgress({ state: 'partial' } as never));
    expect(screen.queryByTestId('upload-busy-dot')).toBeNull();
  });
});

describe('update banner and upload events', () => {
  it('signed out: the banner shows above the sign-in screen, the hold handshake and the upload events run', async () => {
    const bridge = start(SIGNED_OUT);
    bridge.handlers.get_app_update_state = () => ({ phase: 'waiting', version: '0.8.0', installAt: null, revision: 1 });
    await signInButton();
    await waitFor(() => expect(bridge.callsOf('set_app_update_hold')).toEqual([{ hold: false, taken: [] }]));
    expect(bridge.listenerCount('upload-progress')).toBe(1);
    expect(bridge.callsOf('current_upload')).toEqual([{}]);
    expect((await screen.findByRole('status')).textContent).toContain('La version 0.8.0 de Arvelune Desktop est prête.');
    act(() => bridge.emit('watch-folder-files', { accepted: [{ path: '/w/a.jpg', filename: 'a.jpg', sizeBytes: 1 }], raw: [], tooLarge: [], unsupported: [], unreadable: [], holdSeq: 2 }));
    await waitFor(() => expect(bridge.callsOf('set_app_update_hold')).toContainEqual({ hold: true, taken: [2] }));
  });
});
