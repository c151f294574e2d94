import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import App from '../App';
import { beginDownload } from '../downloads/tracker';
import { useAppStore } from '../stores/app';
import { installBridge, type FakeBridge } from '../test/fakeBridge';
import { settingsFixture } from '../test/fixtures';
import type { ActiveDownload } from '../types';
import DownloadsScreen, { downloadPercent } from './DownloadsScreen';

afterEach(() => vi.restoreAllMocks());

const entry = (batchId: string, extra: Partial<ActiveDownload> = {}): ActiveDownload => ({
  batchId,
  batchName: `Lot ${batchId}`,
  completedFiles: 1,
  totalFiles: 4,
  status: 'downloading',
  ...extra,
});

function show(entries: ActiveDownload[], handlers: FakeBridge['handlers'] = {}) {
  for (const e of entries) useAppStore.getState().addDownload(e);
  const bridge = installBridge({ cancel_download: () => null, open_in_explorer: () => null, ...handlers });
  const view = render(<DownloadsScreen />);
  return { bridge, view };
}

const bar = (name: string) => screen.getByRole('progressbar', { name });
const fill = (name: string) => bar(name).firstElementChild as HTMLElement;

describe('downloadPercent', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [1, 8, 13], // 12.5 rounds up
    [3, 8, 38], // 37.5 rounds up
    [4, 4, 100],
  ])('%d of %d files is %d %%', (completed, total, percent) => {
    expect(downloadPercent(completed, total)).toBe(percent);
  });
});

describe('DownloadsScreen', () => {
  it('shows the empty text without entries', () => {
    show([]);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Téléchargements en cours');
    expect(screen.getByText('Aucun téléchargement en cours')).toBeTruthy();
  });

  it.each([
    { status: 'downloading', colour: 'bg-brand-600', cancel: true },
    { status: 'completed', colour: 'bg-green-500', cancel: false },
    { status: 'failed', colour: 'bg-red-500', cancel: false },
    { status: 'partial', colour: 'bg-brand-600', cancel: false },
    { status: 'cancelled', colour: 'bg-brand-600', cancel: false },
  ])('status $status: bar $colour, cancel button $cancel', ({ status, colour, cancel }) => {
    show([entry('a', { status, completedFiles: 2, totalFiles: 3 })]);
    const card = screen.getByRole('listitem', { name: 'Lot a' });
    expect(within(card).getByText('2 / 3 fichiers')).toBeTruthy();
    expect(bar('Lot a').getAttribute('aria-valuenow')).toBe('67');
    expect(fill('Lot a').style.width).toBe('67%');
    expect(fill('Lot a').className).toContain(colour);
    expect(within(card).queryByRole('button', { name: 'Annuler' }) !== null).toBe(cancel);
  });

  it('a total of 0 shows an empty bar', () => {
    show([entry('a', { completedFiles: 0, totalFiles: 0 })]);
    expect(fill('Lot a').style.width).toBe('0%');
  });

  it('cancel and open folder call their commands without waiting, and a failure shows nothing', async () => {
    const { bridge } = show([entry('a', { localPath: '/d/a' }), entry('b')], {
      cancel_download: () => {
        throw 'anything';
      },
      open_in_explorer: () => {
        throw 'Path is not within a configured folder';
      },
    });
    const a = screen.getByRole('listitem', { name: 'Lot a' });
    fireEvent.click(within(a).getByRole('button', { name: 'Annuler' }));
    fireEvent.click(within(a).getByRole('button', { name: 'Ouvrir le dossier' }));
    await act(async () => undefined);
    expect(bridge.callsOf('cancel_download')).toEqual([{ batchId: 'a' }]);
    expect(bridge.callsOf('open_in_explorer')).toEqual([{ path: '/d/a' }]);
    expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();
    // Without a folder there is no open-folder button.
    expect(within(screen.getByRole('listitem', { name: 'Lot b' })).queryByRole('button', { name: 'Ouvrir le dossier' })).toBeNull();
  });

  it('follows the store, and drops the ended runs when it closes', () => {
    const { view } = show([entry('run'), entry('done', { status: 'completed' })]);
    act(() => useAppStore.getState().updateDownload('run', { completedFiles: 3 }));
    expect(screen.getByText('3 / 4 fichiers')).toBeTruthy();
    expect(screen.getAllByRole('listitem').map((li) => li.getAttribute('aria-label'))).toEqual(['Lot run', 'Lot done']);
    view.unmount();
    expect(useAppStore.getState().downloads.map((d) => d.batchId)).toEqual(['run']);
  });
});

describe('the list fed by the page', () => {
  const SIGNED_IN = { isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null, sessionExpired: false };

  it('a download started from the page is followed through its events to its end, and can be cancelled', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    window.location.hash = '#/downloads';
    const bridge = installBridge({
      get_auth_state: () => SIGNED_IN,
      get_settings: () => settingsFixture(),
      cancel_download: () => null,
    });
    render(<App />);
    await screen.findByText('Aucun téléchargement en cours');
    await act(async () => undefined);
    expect(bridge.listenerCount('download-progress')).toBe(1);

    act(() => void beginDownload('b1', 'École Nord'));
    expect(screen.getByText('0 / 0 fichiers')).toBeTruthy();

    act(() => bridge.emit('download-progress', { batchId: 'b1', completedFiles: 1, totalFiles: 2, failedFiles: 0, status: 'downloading' }));
    expect(screen.getByText('1 / 2 fichiers')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(bridge.callsOf('cancel_download')).toEqual([{ batchId: 'b1' }]);

    act(() => bridge.emit('download-progress', { batchId: 'b1', completedFiles: 1, totalFiles: 2, failedFiles: 1, status: 'cancelled' }));
    expect(screen.queryByRole('button', { name: 'Annuler' })).toBeNull();
    expect(screen.getByRole('progressbar', { name: 'École Nord' }).getAttribute('aria-valuenow')).toBe('50');
  });
});
