import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { changeLanguage } from '../i18n';
import { useAppStore } from '../stores/app';
import { useUploadStore } from '../stores/upload';
import { deferred, installBridge, type FakeBridge } from '../test/fakeBridge';
import { progressFixture, scanFixture } from '../test/uploads';
import type { UploadProgress } from '../types';
import { useUploadEvents } from './events';

const EVENTS = ['upload-progress', 'upload-finished', 'watch-folder-files'];

function Root() {
  useUploadEvents();
  return null;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

let focused = false;
beforeEach(() => {
  focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
});
afterEach(() => vi.restoreAllMocks());

/** Mounts the hook with the two snapshot commands answering as given. */
async function mount(handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge({
    current_upload: () => null,
    watch_folder_path: () => null,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|notify': () => null,
    ...handlers,
  });
  const view = render(<Root />);
  await settle();
  return { bridge, view };
}

const store = () => useUploadStore.getState();

describe('start of the page', () => {
  it('subscribes to the three events, then shows the running snapshot and the watched folder', async () => {
    const running = progressFixture();
    const { bridge } = await mount({ current_upload: () => running, watch_folder_path: () => '/photos/in' });
    expect(EVENTS.map((e) => bridge.listenerCount(e))).toEqual([1, 1, 1]);
    expect(bridge.callsOf('current_upload')).toEqual([{}]);
    expect(bridge.callsOf('watch_folder_path')).toEqual([{}]);
    expect(store().progress).toBe(running);
    expect(store().watchPath).toBe('/photos/in');
  });

  it.each([
    ['waiting', null],
    ['uploading', null],
    ['completed', 'completed'],
    ['paused', 'paused'],
  ])('no run going and a held snapshot in state %s: the snapshot becomes %s', async (state, after) => {
    useUploadStore.getState().setProgress(progressFixture({ state }));
    await mount();
    expect(store().progress?.state ?? null).toBe(after);
  });

  it('a progress event that arrives while the snapshot is asked wins; the watched folder is still set', async () => {
    const snapshot = deferred<UploadProgress | null>();
    const { bridge } = await mount({ current_upload: () => snapshot.promise, watch_folder_path: () => '/w' });
    const newer = progressFixture({ completedFiles: 3 });
    act(() => bridge.emit('upload-progress', newer));
    await act(async () => snapshot.resolve(progressFixture({ completedFiles: 1 })));
    await settle();
    expect(store().progress).toBe(newer);
    expect(store().watchPath).toBe('/w');
  });

  it('an end event while the snapshot is asked keeps the final snapshot from being dropped as stale', async () => {
    const snapshot = deferred<UploadProgress | null>();
    const { bridge } = await mount({ current_upload: () => snapshot.promise });
    act(() => {
      bridge.emit('upload-progress', progressFixture({ state: 'uploading' }));
      bridge.emit('upload-finished', { sessionId: 's1', state: 'completed', error: null });
    });
    const shown = store().progress;
    await act(async () => snapshot.resolve(null));
    await settle();
    expect(store().progress).toBe(shown);
  });

  it('a watch-folder offer does not count as newer than the snapshot', async () => {
    const snapshot = deferred<UploadProgress | null>();
    const running = progressFixture();
    const { bridge } = await mount({ current_upload: () => snapshot.promise });
    act(() => bridge.emit('watch-folder-files', scanFixture(['/w/a.jpg'], { holdSeq: 4 })));
    await act(async () => snapshot.resolve(running));
    await settle();
    expect(store().progress).toBe(running);
    expect(store().queue.map((f) => f.path)).toEqual(['/w/a.jpg']);
    expect(store().takenSeqs).toEqual([4]);
  });

  it('failing snapshot commands count as null: the watched folder is cleared', async () => {
    useUploadStore.getState().setWatchPath('/old');
    const running = progressFixture({ state: 'completed' });
    useUploadStore.getState().setProgress(running);
    await mount({
      current_upload: () => {
        throw 'bridge down';
      },
      watch_folder_path: () => {
        throw 'UPLOAD_STATE_LOCK';
      },
    });
    expect(store().watchPath).toBeNull();
    expect(store().progress).toBe(running);
  });

  it('a failed subscription reads no snapshot and shows nothing', async () => {
    const bridge = installBridge({ current_upload: () => progressFixture(), watch_folder_path: () => '/w' });
    const listen = window.__ARVELUNE__!.listen;
    window.__ARVELUNE__!.listen = (event, handler) =>
      event === 'upload-finished' ? Promise.reject('Command plugin:event|listen not allowed by ACL') : listen(event, handler);
    const view = render(<Root />);
    await settle();
    expect(bridge.callsOf('current_upload')).toEqual([]);
    expect(store().progress).toBeNull();
    view.unmount();
    expect(EVENTS.map((e) => bridge.listenerCount(e))).toEqual([0, 0, 0]);
  });

  it('unmounted before the subscriptions are in place: they end at once and nothing is asked', async () => {
    const bridge = installBridge({ current_upload: () => progressFixture(), watch_folder_path: () => '/w' });
    const view = render(<Root />);
    view.unmount();
    await settle();
    expect(EVENTS.map((e) => bridge.listenerCount(e))).toEqual([0, 0, 0]);
    expect(bridge.callsOf('current_upload')).toEqual([]);
  });

  it('unmounted while the snapshot is asked: its answer changes nothing', async () => {
    const snapshot = deferred<UploadProgress | null>();
    const { view } = await mount({ current_upload: () => snapshot.promise, watch_folder_path: () => '/w' });
    view.unmount();
    await act(async () => snapshot.resolve(progressFixture()));
    await settle();
    expect(store().progress).toBeNull();
    expect(store().watchPath).toBeNull();
  });
});

describe('events', () => {
  it('progress replaces the snapshot; a payload that is no snapshot is ignored', async () => {
    const { bridge } = await mount();
    const first = progressFixture();
    act(() => bridge.emit('upload-progress', first));
    expect(store().progress).toBe(first);
    act(() => bridge.emit('upload-progress', 'garbage'));
    act(() => bridge.emit('upload-progress', { state: 'uploading' }));
    expect(store().progress).toBe(first);
  });

  it('an end record with an expired sign-in returns the page to the sign-in screen with the note', async () => {
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    const { bridge } = await mount();
    const end = { sessionId: 's1', state: 'error', error: 'AUTH_SESSION_EXPIRED' };
    act(() => bridge.emit('upload-finished', end));
    expect(store().finished).toBe(end);
    expect(useAppStore.getState().auth).toMatchObject({ isAuthenticated: false, sessionExpired: true });
    await settle();
    // The window had no focus: the user is told all the same.
    expect(bridge.callsOf('plugin:notification|notify')).toHaveLength(1);
  });

  it.each(['UPLOAD_OTHER_ORG', 'AUTH_UPLOAD_SCOPE_MISSING', null])('an end record with error %s keeps the sign-in', async (error) => {
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    const { bridge } = await mount();
    act(() => bridge.emit('upload-finished', { sessionId: 's1', state: 'error', error }));
    expect(useAppStore.getState().auth.isAuthenticated).toBe(true);
  });

  it('the events stop with the unmount', async () => {
    const { bridge, view } = await mount();
    view.unmount();
    expect(EVENTS.map((e) => bridge.listenerCount(e))).toEqual([0, 0, 0]);
  });
});

describe('finish notification', () => {
  async function finish(state: string, opts: { jobName?: string | null; handlers?: FakeBridge['handlers'] } = {}) {
    const { bridge } = await mount(opts.handlers);
    if (opts.jobName !== null) act(() => bridge.emit('upload-progress', progressFixture({ jobName: opts.jobName ?? 'École Nord' })));
    act(() => bridge.emit('upload-finished', { sessionId: 's1', state, error: null }));
    await settle();
    return bridge.callsOf('plugin:notification|notify');
  }

  it.each([
    ['completed', 'Téléversement terminé : École Nord'],
    ['partial', 'Téléversement terminé avec des échecs : École Nord'],
    ['failed', 'Téléversement terminé avec des échecs : École Nord'],
    ['interrupted', 'Téléversement interrompu : École Nord'],
    ['closed', 'Téléversement interrompu : École Nord'],
    ['error', 'Téléversement interrompu : École Nord'],
    ['something-new', 'Téléversement interrompu : École Nord'],
    ['paused', null],
    ['cancelled', null],
  ])('a run ending %s notifies %s', async (state, body) => {
    const notified = await finish(state);
    expect(notified).toEqual(body === null ? [] : [{ options: { body, title: 'Arvelune' } }]);
  });

  it('in the language current at the end, with the job name of the held snapshot', async () => {
    await changeLanguage('en');
    expect(await finish('completed', { jobName: 'North School' })).toEqual([
      { options: { body: 'Upload finished: North School', title: 'Arvelune' } },
    ]);
  });

  it('an end before any snapshot names the job with the empty text', async () => {
    expect(await finish('completed', { jobName: null })).toEqual([
      { options: { body: 'Téléversement terminé : ', title: 'Arvelune' } },
    ]);
  });

  it('nothing while the window has the focus', async () => {
    focused = true;
    expect(await finish('completed')).toEqual([]);
  });

  it.each([
    ['granted', 1],
    ['denied', 0],
    ['prompt', 0],
  ])('not yet permitted: asks, and a request answered %s shows %d notification(s)', async (answer, shown) => {
    const handlers = {
      'plugin:notification|is_permission_granted': () => false,
      'plugin:notification|request_permission': () => answer,
    };
    expect(await finish('completed', { handlers })).toHaveLength(shown);
  });

  // A rejection that escaped would be reported by the test runner as an unhandled error.
  it('a failing notification service is swallowed', async () => {
    const notified = await finish('completed', {
      handlers: {
        'plugin:notification|notify': () => {
          throw 'Command plugin:notification|notify not allowed by ACL';
        },
      },
    });
    expect(notified).toHaveLength(1);
  });
});
