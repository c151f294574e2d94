import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ArveluneBridge } from '../bridge';
import { changeLanguage } from '../i18n';
import { deferred, installBridge, type FakeBridge } from '../test/fakeBridge';
import type { DownloadHistoryEntry } from '../types';
import HistoryScreen, { historyDate } from './HistoryScreen';

afterEach(() => vi.restoreAllMocks());

function run(id: string, extra: Partial<DownloadHistoryEntry> = {}): DownloadHistoryEntry {
  return {
    id,
    batchId: `${id}-0123456789`,
    batchLabel: null,
    status: 'completed',
    totalFiles: 4,
    completedFiles: 4,
    failedFiles: 0,
    totalBytes: 1000,
    localPath: `/d/${id}`,
    flatMode: false,
    errorMessage: null,
    startedAt: new Date(2024, 2, 5, 14, 0).toISOString(),
    completedAt: new Date(2024, 2, 5, 14, 5).toISOString(),
    durationMs: 300000,
    ...extra,
  };
}

function open(answers: (DownloadHistoryEntry[] | { fail: unknown })[], handlers: FakeBridge['handlers'] = {}) {
  let next = 0;
  const bridge = installBridge({
    list_download_history: () => {
      const answer = answers[Math.min(next++, answers.length - 1)];
      if ('fail' in answer) throw answer.fail;
      return answer;
    },
    open_history_folder: () => null,
    ...handlers,
  });
  const view = render(<HistoryScreen />);
  return { bridge, view, loads: () => bridge.callsOf('list_download_history').length };
}

const cards = () => screen.queryAllByRole('listitem');
const settle = () => act(async () => undefined);

describe('loading', () => {
  it('asks the first 100 runs once and shows them in the order received', async () => {
    const { bridge } = open([[run('b'), run('a')]]);
    expect(screen.getByRole('status')).toBeTruthy();
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(bridge.callsOf('list_download_history')).toEqual([{ limit: 100, offset: 0 }]);
    expect(cards().map((c) => c.getAttribute('aria-label'))).toEqual(['b-0123456789', 'a-0123456789']);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('an empty history shows the empty state after the first load', async () => {
    open([[]]);
    expect(await screen.findByText('Aucun téléchargement terminé')).toBeTruthy();
    expect(screen.getByText('Les lots téléchargés apparaîtront ici.')).toBeTruthy();
  });

  it('a failed first load shows the message above the empty state', async () => {
    open([{ fail: 'Failed to list history: database is locked' }]);
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to list history: database is locked');
    expect(screen.getByText('Aucun téléchargement terminé')).toBeTruthy();
  });

  it('a failed load after a successful one keeps the entries below the error; the next load clears it', async () => {
    const { bridge } = open([[run('a')], { fail: 'Failed to list history: disk I/O error' }, [run('b'), run('a')]]);
    await waitFor(() => expect(cards()).toHaveLength(1));
    act(() => bridge.emit('download-progress', { batchId: 'x', status: 'failed' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to list history: disk I/O error');
    expect(cards()).toHaveLength(1);
    act(() => bridge.emit('download-progress', { batchId: 'x', status: 'completed' }));
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(screen.queryByRole('alert')).toBeNull();
    // Later loads never bring the spinner back.
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('reload on a finished run', () => {
  it.each([
    ['completed', 2],
    ['partial', 2],
    ['failed', 2],
    ['cancelled', 2],
    ['interrupted', 2],
    ['downloading', 1],
    ['', 1],
    ['COMPLETED', 1],
  ])('status "%s" gives %d loads', async (status, expected) => {
    const { bridge, loads } = open([[]]);
    await screen.findByText('Aucun téléchargement terminé');
    act(() => bridge.emit('download-progress', { batchId: 'other-batch', completedFiles: 1, totalFiles: 1, failedFiles: 0, status }));
    await settle();
    expect(loads()).toBe(expected);
  });

  it.each([
    ['no payload', null],
    ['no status', { batchId: 'b' }],
    ['a status that is no text', { status: 5 }],
  ])('an event with %s does nothing', async (_name, payload) => {
    const { bridge, loads } = open([[]]);
    await screen.findByText('Aucun téléchargement terminé');
    act(() => bridge.emit('download-progress', payload));
    await settle();
    expect(loads()).toBe(1);
  });

  it('answers replace the entries in the order they arrive', async () => {
    const first = deferred<DownloadHistoryEntry[]>();
    const second = deferred<DownloadHistoryEntry[]>();
    const answers = [[run('start')], first, second];
    let next = 0;
    const bridge = installBridge({ list_download_history: () => { const a = answers[next++]; return 'promise' in a ? a.promise : a; } });
    render(<HistoryScreen />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    act(() => bridge.emit('download-progress', { status: 'completed' }));
    act(() => bridge.emit('download-progress', { status: 'failed' }));
    await act(async () => second.resolve([run('second')]));
    expect(cards().map((c) => c.getAttribute('aria-label'))).toEqual(['second-0123456789']);
    await act(async () => first.resolve([run('first')]));
    expect(cards().map((c) => c.getAttribute('aria-label'))).toEqual(['first-0123456789']);
  });

  it('closing ends the subscription', async () => {
    const { bridge, view } = open([[]]);
    await screen.findByText('Aucun téléchargement terminé');
    expect(bridge.listenerCount('download-progress')).toBe(1);
    view.unmount();
    expect(bridge.listenerCount('download-progress')).toBe(0);
  });

  it('closing while the subscription is still being set up ends it once it is', async () => {
    const fake = installBridge({ list_download_history: () => [] });
    const registered = deferred<void>();
    const base = window.__ARVELUNE__!;
    const slow: ArveluneBridge = {
      invoke: base.invoke,
      listen: async (event, handler) => {
        await registered.promise;
        return base.listen(event, handler);
      },
    };
    window.__ARVELUNE__ = slow;
    const view = render(<HistoryScreen />);
    view.unmount();
    await act(async () => registered.resolve());
    await settle();
    expect(fake.listenerCount('download-progress')).toBe(0);
    fake.emit('download-progress', { status: 'completed' });
    expect(fake.callsOf('list_download_history')).toHaveLength(1);
  });
});

describe('entry card', () => {
  it('title, label, flat badge, facts, failed count, error line, pill and folder button', async () => {
    open([
      [
        run('r1', {
          batchId: 'abcdef0123456789',
          batchLabel: '12 commandes · 40 articles',
          flatMode: true,
          status: 'partial',
          completedFiles: 38,
          totalFiles: 40,
          failedFiles: 2,
          errorMessage: 'Téléchargement partiel : 38 / 40 fichiers réussis (2 échec(s))',
        }),
      ],
    ]);
    const card = await screen.findByRole('listitem');
    expect(within(card).getByText('abcdef01…')).toBeTruthy();
    expect(within(card).getByText('12 commandes · 40 articles')).toBeTruthy();
    expect(within(card).getByText('À plat')).toBeTruthy();
    expect(within(card).getByText('2 échec(s)').className).toContain('text-red-600');
    expect(within(card).getByText(/· 38 \/ 40 fichiers/)).toBeTruthy();
    expect(within(card).getByText('Téléchargement partiel : 38 / 40 fichiers réussis (2 échec(s))')).toBeTruthy();
    expect(within(card).getByText('Partiellement échoué').className).toContain('bg-amber-100');
    expect(within(card).getByRole('button', { name: 'Ouvrir le dossier' })).toBeTruthy();
  });

  it('no label, badge, failed count, error line or folder button when there is nothing to show', async () => {
    open([[run('r1', { batchLabel: '', failedFiles: 0, errorMessage: '', localPath: null })]]);
    const card = await screen.findByRole('listitem');
    expect(within(card).queryByText('À plat')).toBeNull();
    expect(within(card).queryByText(/échec/)).toBeNull();
    expect(within(card).queryByRole('button')).toBeNull();
    expect(card.querySelector('.font-mono')).toBeNull();
  });

  it.each([
    ['completed', 'Terminé', 'bg-emerald-100', 'lucide-circle-check'],
    ['partial', 'Partiellement échoué', 'bg-amber-100', 'lucide-circle-alert'],
    ['failed', 'Échoué', 'bg-red-100', 'lucide-circle-x'],
    ['cancelled', 'Annulé', 'bg-amber-100', 'lucide-pause'],
    ['interrupted', 'Interrompu', 'bg-gray-200', 'lucide-circle-alert'],
    ['downloading', 'En cours', 'bg-brand-100', 'animate-spin'],
    ['queued', 'history.status.queued', 'bg-brand-100', 'animate-spin'],
  ])('status %s: pill "%s" (%s), icon %s', async (status, text, pill, icon) => {
    open([[run('r1', { status })]]);
    const card = await screen.findByRole('listitem');
    expect(within(card).getByText(text).className).toContain(pill);
    expect(card.querySelector('svg')!.getAttribute('class')).toContain(icon);
  });

  it('the date is that of completedAt, else of startedAt, else a dash', async () => {
    open([
      [
        run('done', { completedAt: new Date(2024, 2, 6, 9, 30).toISOString() }),
        run('open', { completedAt: null }),
        run('none', { completedAt: null, startedAt: '' }),
      ],
    ]);
    await waitFor(() => expect(cards()).toHaveLength(3));
    const facts = cards().map((c) => c.querySelector('.mt-0\\.5.text-xs')!.textContent);
    expect(facts).toEqual(['6 mars 2024, 09 h 30 · 4 / 4 fichiers', '5 mars 2024, 14 h 00 · 4 / 4 fichiers', '— · 4 / 4 fichiers']);
  });

  it('opening a folder that is gone shows the refusal until the next load', async () => {
    const { bridge } = open([[run('r1')]], {
      open_history_folder: () => {
        throw 'Folder no longer accessible (may have been moved or deleted): /d/r1';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Ouvrir le dossier' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Folder no longer accessible (may have been moved or deleted): /d/r1',
    );
    expect(bridge.callsOf('open_history_folder')).toEqual([{ historyId: 'r1' }]);
    act(() => bridge.emit('download-progress', { status: 'completed' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});

describe('historyDate', () => {
  it.each([
    ['fr', '5 mars 2024, 14 h 05'],
    ['en', 'Mar 5, 2024, 2:05 p.m.'],
  ])('%s: %s', async (language, text) => {
    await changeLanguage(language as 'fr' | 'en');
    expect(historyDate(new Date(2024, 2, 5, 14, 5).toISOString(), language)).toBe(text);
  });

  it.each([
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    ['yesterday', 'yesterday'],
  ])('%j gives %j', (stamp, text) => {
    expect(historyDate(stamp, 'fr')).toBe(text);
  });
});
