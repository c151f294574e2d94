import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { changeLanguage } from '../i18n';
import { useUploadStore } from '../stores/upload';
import { deferred, installBridge, type Deferred, type FakeBridge } from '../test/fakeBridge';
import { scanFixture } from '../test/uploads';
import type { AppUpdateState } from '../types';
import UpdateBanner from './UpdateBanner';
import { bannerView, IDLE_UPDATE, mergeUpdateState } from './updateState';
import { HOLD_RESEND_MS, HOLD_SEND_LIMIT_MS } from './useUpdateHold';

const T0 = Date.UTC(2025, 0, 10, 9, 0, 0);
const state = (extra: Partial<AppUpdateState>): AppUpdateState => ({ ...IDLE_UPDATE, ...extra });

describe('mergeUpdateState', () => {
  it.each([
    [3, 2, 3],
    [2, 3, 3],
    [3, 3, 'incoming'],
  ] as const)('held revision %d, incoming %d: keeps %s', (held, incoming, kept) => {
    const current = state({ phase: 'waiting', version: '0.8.0', revision: held });
    const next = state({ phase: 'waiting', version: '0.8.1', revision: incoming });
    const merged = mergeUpdateState(current, next);
    expect(merged).toBe(kept === 'incoming' || kept === incoming ? next : current);
  });
});

describe('bannerView', () => {
  it.each([
    // state, now offset → message key, seconds, Later offered
    [{ phase: 'idle', version: '0.8.0' }, 0, null],
    [{ phase: 'waiting', version: null }, 0, null],
    [{ phase: 'waiting', version: '' }, 0, null],
    [{ phase: 'waiting', version: '0.8.0' }, 0, ['update.waiting', undefined, true]],
    [{ phase: 'installing', version: '0.8.0', installAt: T0 + 15_000 }, 0, ['update.installing', 15, true]],
    [{ phase: 'installing', version: '0.8.0', installAt: T0 + 15_000 }, 14_001, ['update.installing', 1, true]],
    [{ phase: 'installing', version: '0.8.0', installAt: T0 + 15_000 }, 15_000, ['update.installingNow', undefined, false]],
    [{ phase: 'installing', version: '0.8.0', installAt: T0 - 5_000 }, 0, ['update.installingNow', undefined, false]],
    [{ phase: 'installing', version: '0.8.0', installAt: null }, 0, ['update.installingNow', undefined, false]],
    [{ phase: 'installing', version: '0.8.0', installAt: 0 }, 0, ['update.installingNow', undefined, false]],
  ] as const)('%j at +%d ms → %j', (s, offset, expected) => {
    const view = bannerView(state(s as Partial<AppUpdateState>), T0 + offset);
    if (expected === null) {
      expect(view).toBeNull();
      return;
    }
    const [key, seconds, canPostpone] = expected;
    expect(view!.message.key).toBe(key);
    expect(view!.message.values.seconds).toBe(seconds);
    expect(view!.message.values.version).toBe('0.8.0');
    expect(view!.canPostpone).toBe(canPostpone);
  });
});

/** Lets settled answers reach the banner. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const wait = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
};

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function mount(handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge({
    get_app_update_state: () => IDLE_UPDATE,
    set_app_update_hold: () => null,
    ...handlers,
  });
  const view = render(<UpdateBanner />);
  return { bridge, view };
}

const banner = () => screen.queryByRole('status');
const laterButton = () => screen.queryByRole('button', { name: 'Plus tard' });

describe('state', () => {
  it('an event newer than the mount answer wins; an answer of the same revision replaces it', async () => {
    const answer = deferred<AppUpdateState>();
    const { bridge } = mount({ get_app_update_state: () => answer.promise });
    await settle();
    act(() => bridge.emit('app-update-state', state({ phase: 'waiting', version: '0.8.0', revision: 3 })));
    await act(async () => answer.resolve(state({ phase: 'waiting', version: '0.7.9', revision: 2 })));
    expect(banner()!.textContent).toContain('La version 0.8.0 de Arvelune Desktop est prête.');

    act(() => bridge.emit('app-update-state', state({ phase: 'waiting', version: '0.8.2', revision: 3 })));
    expect(banner()!.textContent).toContain('0.8.2');
    act(() => bridge.emit('app-update-state', state({ phase: 'idle', revision: 1 })));
    expect(banner()).not.toBeNull();
  });

  it('subscribes before it asks, and shows what the answer says', async () => {
    let listenersWhenAsked = -1;
    const { bridge } = mount({
      get_app_update_state: () => {
        listenersWhenAsked = bridge.listenerCount('app-update-state');
        return state({ phase: 'waiting', version: '0.8.0', revision: 1 });
      },
    });
    await settle();
    expect(listenersWhenAsked).toBe(1);
    expect(bridge.callsOf('get_app_update_state')).toEqual([{}]);
    expect(banner()!.textContent).toBe(
      "La version 0.8.0 de Arvelune Desktop est prête. Elle s'installera dès qu'aucun transfert ne sera en cours ou en préparation.Plus tard",
    );
    expect(banner()!.querySelector('[data-icon="download"]')).not.toBeNull();
  });

  it('shows nothing while idle or without a version; a payload that is no state is ignored', async () => {
    const { bridge } = mount();
    await settle();
    expect(banner()).toBeNull();
    act(() => bridge.emit('app-update-state', state({ phase: 'waiting', version: null, revision: 1 })));
    expect(banner()).toBeNull();
    act(() => bridge.emit('app-update-state', 'installing'));
    act(() => bridge.emit('app-update-state', { phase: 'waiting', version: '9.9.9' }));
    expect(banner()).toBeNull();
  });

  it('a failed answer is a warning; the next event still shows', async () => {
    const { bridge } = mount({
      get_app_update_state: () => {
        throw 'bridge down';
      },
    });
    await settle();
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] state unavailable:', 'bridge down');
    act(() => bridge.emit('app-update-state', state({ phase: 'waiting', version: '0.8.0', revision: 4 })));
    expect(banner()).not.toBeNull();
  });

  it('a failed subscription is a warning and the state is not asked', async () => {
    const bridge = installBridge({ get_app_update_state: () => state({ phase: 'waiting', version: '0.8.0', revision: 1 }), set_app_update_hold: () => null });
    window.__ARVELUNE__!.listen = () => Promise.reject('Command plugin:event|listen not allowed by ACL');
    render(<UpdateBanner />);
    await settle();
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] state unavailable:', 'Command plugin:event|listen not allowed by ACL');
    expect(bridge.callsOf('get_app_update_state')).toEqual([]);
    expect(banner()).toBeNull();
  });

  it('ends its subscription when it goes, also one still being set up', async () => {
    const { bridge, view } = mount();
    view.unmount();
    await settle();
    expect(bridge.listenerCount('app-update-state')).toBe(0);
    expect(bridge.callsOf('get_app_update_state')).toEqual([]);
  });

  it('follows the language', async () => {
    mount({ get_app_update_state: () => state({ phase: 'waiting', version: '0.8.0', revision: 1 }) });
    await settle();
    await act(() => changeLanguage('en'));
    expect(banner()!.textContent).toBe(
      'Arvelune Desktop 0.8.0 is ready. It will install once no transfer is running or being prepared.Later',
    );
  });
});

describe('countdown', () => {
  it('counts 15 … 1 s with Later, then installs now with the spinner and no Later', async () => {
    const { bridge } = mount();
    await settle();
    act(() =>
      bridge.emit('app-update-state', state({ phase: 'installing', version: '0.8.0', installAt: T0 + 15_000, revision: 2 })),
    );
    const seen: string[] = [];
    const record = () => {
      const m = /dans (\d+) s/.exec(banner()!.textContent!);
      const text = m ? m[1] : banner()!.textContent!;
      if (seen[seen.length - 1] !== text) seen.push(text);
    };
    record();
    expect(laterButton()).not.toBeNull();
    for (let i = 0; i < 30; i++) {
      await wait(500);
      record();
    }
    expect(seen).toEqual([
      ...Array.from({ length: 15 }, (_, i) => String(15 - i)),
      "Installation de la version 0.8.0… L'application redémarrera toute seule.",
    ]);
    expect(laterButton()).toBeNull();
    expect(banner()!.querySelector('[data-icon="download"]')).toBeNull();
    expect(banner()!.querySelector('.animate-spin')).not.toBeNull();
  });

  it('a committed install (installAt already past) shows installing now at once', async () => {
    mount({ get_app_update_state: () => state({ phase: 'installing', version: '0.8.0', installAt: T0 - 1, revision: 5 }) });
    await settle();
    expect(banner()!.textContent).toBe("Installation de la version 0.8.0… L'application redémarrera toute seule.");
    expect(laterButton()).toBeNull();
  });

  it("a countdown that starts long after the page opened never shows a count from the page's start", async () => {
    const { bridge, view } = mount();
    await settle();
    await wait(600_000);
    const texts = new MutationObserver(() => undefined);
    texts.observe(view.container.ownerDocument.body, { subtree: true, characterData: true, characterDataOldValue: true });
    act(() =>
      bridge.emit('app-update-state', state({ phase: 'installing', version: '0.8.0', installAt: Date.now() + 15_000, revision: 2 })),
    );
    const replaced = texts.takeRecords().map((r) => r.oldValue);
    texts.disconnect();
    expect(banner()!.textContent).toContain('dans 15 s');
    expect(replaced.filter((t) => t !== null && /dans \d+ s/.test(t))).toEqual([]);
  });
});

describe('Later', () => {
  async function waiting(postpone: FakeBridge['handlers'][string]) {
    const { bridge } = mount({
      get_app_update_state: () => state({ phase: 'waiting', version: '0.8.0', revision: 7 }),
      postpone_app_update: postpone,
    });
    await settle();
    fireEvent.click(laterButton()!);
    await settle();
    return bridge;
  }

  it('postponed: the banner goes at once; an older event cannot bring it back', async () => {
    const bridge = await waiting(() => true);
    expect(bridge.callsOf('postpone_app_update')).toEqual([{}]);
    expect(banner()).toBeNull();
    act(() => bridge.emit('app-update-state', state({ phase: 'waiting', version: '0.8.0', revision: 6 })));
    expect(banner()).toBeNull();
  });

  it('too late (the install was committed): everything stays', async () => {
    await waiting(() => false);
    expect(banner()!.textContent).toContain('0.8.0');
    expect(laterButton()).not.toBeNull();
  });

  it('a failure is a warning and changes nothing', async () => {
    await waiting(() => {
      throw 'bridge down';
    });
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] postpone failed:', 'bridge down');
    expect(banner()).not.toBeNull();
  });
});

describe('hold handshake', () => {
  const holds = (bridge: FakeBridge) => bridge.callsOf('set_app_update_hold');

  it('sends at mount, at once on every change of the queue or the lease ids, and every 30 s', async () => {
    const { bridge } = mount();
    await settle();
    expect(holds(bridge)).toEqual([{ hold: false, taken: [] }]);

    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'], { holdSeq: 5 })));
    await settle();
    expect(holds(bridge).slice(1)).toEqual([{ hold: true, taken: [5] }]);

    // Another file without a lease changes neither value: nothing is sent.
    act(() => useUploadStore.getState().addScan(scanFixture(['/b.jpg'])));
    await settle();
    expect(holds(bridge)).toHaveLength(2);

    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'], { holdSeq: 6 })));
    await settle();
    expect(holds(bridge)[2]).toEqual({ hold: true, taken: [5, 6] });

    await wait(HOLD_RESEND_MS - 1);
    expect(holds(bridge)).toHaveLength(3);
    await wait(1);
    expect(holds(bridge)[3]).toEqual({ hold: true, taken: [5, 6] });
    await wait(HOLD_RESEND_MS);
    expect(holds(bridge)).toHaveLength(5);

    act(() => useUploadStore.getState().clearQueue());
    await settle();
    expect(holds(bridge)[5]).toEqual({ hold: false, taken: [5, 6] });
  });

  it('a change restarts the 30 s period', async () => {
    const { bridge } = mount();
    await settle();
    await wait(20_000);
    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'])));
    await settle();
    expect(holds(bridge)).toHaveLength(2);
    await wait(HOLD_RESEND_MS - 1);
    expect(holds(bridge)).toHaveLength(2);
    await wait(1);
    expect(holds(bridge)).toHaveLength(3);
  });

  it('sends one after the other, each with the store as it is when its turn comes', async () => {
    const answers: Deferred<null>[] = [];
    const { bridge } = mount({
      set_app_update_hold: () => {
        const d = deferred<null>();
        answers.push(d);
        return d.promise;
      },
    });
    await settle();
    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'], { holdSeq: 1 })));
    act(() => useUploadStore.getState().addScan(scanFixture(['/b.jpg'], { holdSeq: 2 })));
    await settle();
    // The first send has not answered: nothing else went out.
    expect(holds(bridge)).toEqual([{ hold: false, taken: [] }]);
    await act(async () => answers[0].resolve(null));
    await settle();
    expect(holds(bridge)[1]).toEqual({ hold: true, taken: [1, 2] });
    await act(async () => answers[1].reject('bridge down'));
    await settle();
    expect(holds(bridge)[2]).toEqual({ hold: true, taken: [1, 2] });
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] hold not sent:', 'bridge down');
  });

  it('a send that never answers holds the chain only for its time limit; its late answer changes nothing', async () => {
    const answers: Deferred<null>[] = [];
    const { bridge } = mount({
      set_app_update_hold: () => {
        const d = deferred<null>();
        answers.push(d);
        return d.promise;
      },
    });
    await settle();
    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'], { holdSeq: 3 })));
    await settle();
    expect(holds(bridge)).toEqual([{ hold: false, taken: [] }]);
    await wait(HOLD_SEND_LIMIT_MS - 1);
    expect(holds(bridge)).toHaveLength(1);
    await wait(1);
    expect(holds(bridge)).toEqual([
      { hold: false, taken: [] },
      { hold: true, taken: [3] },
    ]);
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] hold not sent:', expect.any(Error));
    await act(async () => answers[1].resolve(null));
    await act(async () => answers[0].resolve(null));
    await settle();
    expect(holds(bridge)).toHaveLength(2);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('a hold refused while the update installs is a warning, and is sent again at the next tick', async () => {
    let installing = true;
    const { bridge } = mount({
      set_app_update_hold: (args) => {
        if (installing && args.hold === true) throw 'UPDATE_INSTALLING';
        return null;
      },
    });
    await settle();
    act(() => useUploadStore.getState().addScan(scanFixture(['/a.jpg'])));
    await settle();
    expect(warn).toHaveBeenCalledWith('[UpdateBanner] hold not sent:', 'UPDATE_INSTALLING');
    installing = false;
    await wait(HOLD_RESEND_MS);
    expect(holds(bridge)).toHaveLength(3);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('stops resending when the banner goes', async () => {
    const { bridge, view } = mount();
    await settle();
    view.unmount();
    await wait(HOLD_RESEND_MS * 3);
    expect(holds(bridge)).toHaveLength(1);
  });
});
