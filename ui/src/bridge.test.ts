import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  confirm,
  invoke,
  isPermissionGranted,
  listen,
  openDialog,
  requestPermission,
  sendNotification,
  unlisten,
} from './bridge';
import { installBridge } from './test/fakeBridge';

afterEach(() => vi.restoreAllMocks());

describe('invoke', () => {
  it('sends an empty record for a command without arguments, the record otherwise', async () => {
    const bridge = installBridge({ get_settings: () => 'settings', start_download: () => null });
    await expect(invoke('get_settings')).resolves.toBe('settings');
    await expect(invoke('start_download', { batchId: 'b' })).resolves.toBeNull();
    expect(bridge.calls).toEqual([
      { cmd: 'get_settings', args: {} },
      { cmd: 'start_download', args: { batchId: 'b' } },
    ]);
  });

  it('rejects with the failure text the shell gives', async () => {
    installBridge({});
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('rejects instead of throwing when the page runs outside the shell', async () => {
    const p = invoke('get_settings');
    await expect(p).rejects.toThrow('bridge not available');
  });
});

describe('listen', () => {
  it('delivers payloads until unlistened; unlistening twice is harmless', async () => {
    const bridge = installBridge({});
    const seen: unknown[] = [];
    const off = await listen<number>('upload-progress', (p) => seen.push(p));
    bridge.emit('upload-progress', 1);
    bridge.emit('other', 9);
    off();
    unlisten(off);
    unlisten(null);
    bridge.emit('upload-progress', 2);
    expect(seen).toEqual([1]);
    expect(bridge.listenerCount('upload-progress')).toBe(0);
  });

  it('swallows a failing unlisten of the shell', async () => {
    window.__ARVELUNE__ = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => Promise.reject('gone')),
    };
    const off = await listen('x', () => undefined);
    expect(() => off()).not.toThrow();
  });
});

describe('dialog service', () => {
  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])('confirm answered %s gives %s', async (answer, expected) => {
    const bridge = installBridge({ 'plugin:dialog|confirm': () => answer });
    await expect(confirm('Sure?')).resolves.toBe(expected);
    expect(bridge.calls).toEqual([{ cmd: 'plugin:dialog|confirm', args: { message: 'Sure?' } }]);
  });

  it.each([
    [['/a.jpg', '/b.png'], ['/a.jpg', '/b.png']],
    ['/folder', '/folder'],
    [null, null],
  ])('open answered %j gives %j', async (answer, expected) => {
    const options = { multiple: true, filters: [{ name: 'Images', extensions: ['jpg'] }] };
    const bridge = installBridge({ 'plugin:dialog|open': () => answer });
    await expect(openDialog(options)).resolves.toEqual(expected);
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([{ options }]);
  });
});

describe('notification service', () => {
  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])('the shell answering %s means permitted = %s, asked once', async (answer, permitted) => {
    const bridge = installBridge({ 'plugin:notification|is_permission_granted': () => answer });
    await expect(isPermissionGranted()).resolves.toBe(permitted);
    if (answer !== null) {
      await isPermissionGranted();
      expect(bridge.callsOf('plugin:notification|is_permission_granted')).toHaveLength(1);
    }
  });

  it.each([
    ['granted', 'granted', true],
    ['denied', 'denied', false],
    ['prompt', 'default', false],
    ['prompt-with-rationale', 'default', false],
  ])('a request answered %s sets the permission to %s', async (answer, value, permitted) => {
    installBridge({
      'plugin:notification|request_permission': () => answer,
      'plugin:notification|is_permission_granted': () => null,
    });
    await expect(requestPermission()).resolves.toBe(value);
    await expect(isPermissionGranted()).resolves.toBe(permitted);
  });

  it('on Windows starts refused without asking the shell', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
    const bridge = installBridge({ 'plugin:notification|is_permission_granted': () => true });
    await expect(isPermissionGranted()).resolves.toBe(false);
    expect(bridge.calls).toEqual([]);
  });

  it('shows a notification with the title added to the options', async () => {
    const bridge = installBridge({ 'plugin:notification|notify': () => null });
    await sendNotification('Arvelune', { body: 'Done' });
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:notification|notify', args: { options: { body: 'Done', title: 'Arvelune' } } },
    ]);
  });
});
