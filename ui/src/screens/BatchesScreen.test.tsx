import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { changeLanguage } from '../i18n';
import { useAppStore } from '../stores/app';
import { batchFixture as b, batchListFixture as page } from '../test/batches';
import { deferred, installBridge, type Deferred, type FakeBridge } from '../test/fakeBridge';
import type { BatchList, BatchListFilters } from '../types';
import BatchesScreen from './BatchesScreen';
import { emptyBatchFilters } from './batches/batchList';

type Answer = BatchList | Deferred<BatchList> | { fail: unknown };
type FetchArgs = { cursor: string | null; filters: BatchListFilters };

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/**
 * Renders the screen with `fetch_batch_list` answering from `answers` in call order (the last one
 * repeats), and the confirmation answering `confirmAnswer`.
 */
function open(answers: Answer[], handlers: FakeBridge['handlers'] = {}) {
  let next = 0;
  const bridge = installBridge({
    fetch_batch_list: () => {
      const answer = answers[Math.min(next++, answers.length - 1)];
      if ('promise' in answer) return answer.promise;
      if ('fail' in answer) throw answer.fail;
      return answer;
    },
    'plugin:dialog|confirm': () => true,
    ...handlers,
  });
  const view = render(<BatchesScreen />);
  return { bridge, view, fetches: () => bridge.callsOf('fetch_batch_list') as FetchArgs[] };
}

/** Lets answers that are already settled reach the screen. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const titles = () => screen.queryAllByRole('listitem').map((li) => li.getAttribute('aria-label'));
const card = (name: string) => screen.getByRole('listitem', { name });
const button = (name: string) => screen.getByRole('button', { name });
const loadMore = () => screen.queryByRole('button', { name: /Charger plus|Chargement…/ });
const errorBox = () => screen.queryByRole('alert');

describe('opening', () => {
  it('refreshes with no filter and shows the answer in the order received', async () => {
    const { fetches } = open([page([b('old', { createdAt: '2020-01-01T12:00:00Z' }), b('new')])]);
    await screen.findByRole('listitem', { name: 'Job old' });
    expect(fetches()).toEqual([{ cursor: null, filters: emptyBatchFilters }]);
    expect(fetches()[0].filters).toEqual({ q: null, dateFrom: null, dateTo: null, jobId: null, status: null, delivery: null });
    expect(titles()).toEqual(['Job old', 'Job new']);
    const s = useAppStore.getState();
    expect(s.batchesLoading).toBe(false);
    expect(Date.parse(s.lastSyncAt!)).not.toBeNaN();
    expect(screen.getByText(/^Dernière sync : \d\d h \d\d min \d\d s$/)).toBeTruthy();
  });

  it('keeps showing the list of an earlier visit until the answer replaces it, with the refresh spinner label', async () => {
    useAppStore.getState().setBatches([b('kept')]);
    const answer = deferred<BatchList>();
    open([answer]);
    expect(titles()).toEqual(['Job kept']);
    expect((button('Actualisation…') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve(page([b('fresh')])));
    expect(titles()).toEqual(['Job fresh']);
    expect((button('Actualiser') as HTMLButtonElement).disabled).toBe(false);
  });

  it('an empty list while refreshing shows the loader, not the empty state', async () => {
    const answer = deferred<BatchList>();
    open([answer]);
    expect(screen.queryByText('Aucun lot à télécharger')).toBeNull();
    expect(screen.getByRole('status', { name: 'Actualisation…' })).toBeTruthy();
    await act(async () => answer.resolve(page([])));
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByText('Aucun lot à télécharger')).toBeTruthy();
    expect(screen.getByText('Les nouveaux lots apparaîtront ici automatiquement.')).toBeTruthy();
  });
});

describe('load more', () => {
  it.each([
    { hasMore: true, nextCursor: 'c2', shown: true },
    { hasMore: false, nextCursor: 'c2', shown: false },
    { hasMore: true, nextCursor: null, shown: false },
    { hasMore: false, nextCursor: null, shown: false },
  ])('hasMore $hasMore with cursor $nextCursor: shown $shown', async ({ hasMore, nextCursor, shown }) => {
    open([page([b('a')], { hasMore, nextCursor })]);
    await screen.findByRole('listitem');
    expect(loadMore() !== null).toBe(shown);
  });

  it('asks the next page with the shown filters and merges it; jobs and last sync stay', async () => {
    const jobs = [{ id: 'j1', name: 'École Nord' }];
    const { fetches } = open([
      page([b('a', { status: 'DOWNLOADED' }), b('b', { status: 'DOWNLOADED', createdAt: '2020-01-01T00:00:00Z' })], {
        hasMore: true,
        nextCursor: 'c2',
        jobs,
      }),
      page([b('b', { jobName: 'B again', status: 'READY_FOR_DOWNLOAD', createdAt: '2020-01-01T00:00:00Z' }), b('c')], {
        hasMore: true,
        nextCursor: 'c3',
        jobs: [],
      }),
      page([b('d', { status: 'FULFILLED', createdAt: '2019-01-01T00:00:00Z' })], { hasMore: false, nextCursor: 'c4' }),
    ]);
    await screen.findByRole('listitem', { name: 'Job a' });
    const synced = useAppStore.getState().lastSyncAt;

    fireEvent.click(loadMore()!);
    await screen.findByRole('listitem', { name: 'B again' });
    // The repeated batch is replaced in place, then everything sorted: ready ones first.
    expect(titles()).toEqual(['Job c', 'B again', 'Job a']);
    expect(fetches()[1]).toEqual({ cursor: 'c2', filters: fetches()[0].filters });
    expect(screen.getByRole('option', { name: 'École Nord' })).toBeTruthy();
    expect(useAppStore.getState().lastSyncAt).toBe(synced);

    fireEvent.click(loadMore()!);
    await screen.findByRole('listitem', { name: 'Job d' });
    expect(fetches()[2].cursor).toBe('c3');
    expect(loadMore()).toBeNull();
  });

  it('a failed load more keeps the list and the button, shows the error, and can be pressed again', async () => {
    const { fetches } = open([
      page([b('a')], { hasMore: true, nextCursor: 'c2' }),
      { fail: 'Network error: timed out' },
      page([b('z')], { hasMore: false, nextCursor: null }),
    ]);
    await screen.findByRole('listitem');
    fireEvent.click(loadMore()!);
    await waitFor(() => expect(errorBox()).not.toBeNull());
    expect(errorBox()!.textContent).toBe('ErreurNetwork error: timed out');
    expect(consoleError).toHaveBeenCalledWith('[Batches] load more failed:', 'Network error: timed out');
    expect(titles()).toEqual(['Job a']);
    expect((loadMore() as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(loadMore()!);
    await screen.findByRole('listitem', { name: 'Job z' });
    expect(errorBox()).toBeNull();
    expect(fetches()[2].cursor).toBe('c2');
  });

  it('while loading more the button is disabled and says so', async () => {
    const more = deferred<BatchList>();
    open([page([b('a')], { hasMore: true, nextCursor: 'c2' }), more]);
    await screen.findByRole('listitem');
    fireEvent.click(loadMore()!);
    expect(loadMore()!.textContent).toBe('Chargement…');
    expect((loadMore() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => more.resolve(page([])));
    expect(loadMore()).toBeNull();
  });
});

describe('stale answers', () => {
  it('only the newest refresh counts; the loading flag waits for it', async () => {
    const first = deferred<BatchList>();
    const second = deferred<BatchList>();
    open([first, second]);
    fireEvent.click(button('Actualisation…')); // disabled while refreshing: nothing happens
    fireEvent.change(screen.getByLabelText('Statut'), { target: { value: 'DOWNLOADED' } });
    await act(async () => first.resolve(page([b('stale')], { hasMore: true, nextCursor: 'x' })));
    expect(titles()).toEqual([]);
    expect(useAppStore.getState().batchesLoading).toBe(true);
    expect(useAppStore.getState().lastSyncAt).toBeNull();

    await act(async () => second.resolve(page([b('fresh', { status: 'DOWNLOADED' })])));
    expect(titles()).toEqual(['Job fresh']);
    expect(useAppStore.getState().batchesLoading).toBe(false);
    expect(loadMore()).toBeNull();
  });

  it('a failure of an overtaken refresh is dropped', async () => {
    const first = deferred<BatchList>();
    open([first, page([b('fresh')])]);
    fireEvent.change(screen.getByLabelText('Statut'), { target: { value: 'DOWNLOADED' } });
    await screen.findByRole('listitem', { name: 'Job fresh' });
    await act(async () => first.reject('Server error: 500 Internal Server Error'));
    expect(errorBox()).toBeNull();
    expect(titles()).toEqual(['Job fresh']);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it('a refresh overtakes a load more: its answer is dropped and its spinner cleared', async () => {
    const more = deferred<BatchList>();
    const refreshed = deferred<BatchList>();
    open([page([b('a')], { hasMore: true, nextCursor: 'c2' }), more, refreshed]);
    await screen.findByRole('listitem');
    fireEvent.click(loadMore()!);
    fireEvent.click(button('Actualiser'));
    expect(loadMore()).toBeNull();
    await act(async () => more.resolve(page([b('late')], { hasMore: true, nextCursor: 'c3' })));
    expect(titles()).toEqual(['Job a']);
    await act(async () => refreshed.resolve(page([b('a')], { hasMore: true, nextCursor: 'n2' })));
    expect(loadMore()!.textContent).toBe('Charger plus');
  });

  it('an answer after the screen closed changes neither the list nor the loading flag', async () => {
    const answer = deferred<BatchList>();
    const { view } = open([answer]);
    view.unmount();
    await act(async () => answer.resolve(page([b('late')])));
    expect(useAppStore.getState().batches).toEqual([]);
    expect(useAppStore.getState().batchesLoading).toBe(true);
    expect(useAppStore.getState().lastSyncAt).toBeNull();
  });

  it('a load more that the closing overtook is dropped', async () => {
    const more = deferred<BatchList>();
    const { view } = open([page([b('a')], { hasMore: true, nextCursor: 'c2' }), more]);
    await screen.findByRole('listitem');
    fireEvent.click(loadMore()!);
    view.unmount();
    await act(async () => more.resolve(page([b('late')])));
    expect(useAppStore.getState().batches.map((x) => x.id)).toEqual(['a']);
  });
});

describe('search debounce', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  async function openSearch() {
    const opened = open([page([b('a')])]);
    await settle();
    return { ...opened, box: screen.getByRole('searchbox', { name: 'Recherche' }) as HTMLInputElement };
  }
  const type = (box: HTMLInputElement, value: string) => fireEvent.change(box, { target: { value } });
  const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it('sends the trimmed text 350 ms after the last change, restarting on each change', async () => {
    const { box, fetches } = await openSearch();
    type(box, 'é');
    await wait(300);
    type(box, '  école  ');
    await wait(349);
    expect(fetches()).toHaveLength(1);
    await wait(1);
    await settle();
    expect(fetches()).toHaveLength(2);
    expect(fetches()[1].filters).toEqual({ ...emptyBatchFilters, q: 'école' });
    // The box keeps what was typed.
    expect(box.value).toBe('  école  ');
  });

  it.each([
    { name: 'typing and deleting back to the current search', steps: ['a', 'ab', ''] },
    { name: 'blanks only are no search', steps: ['   '] },
    { name: 'the same search with blanks around it', steps: [' '] },
  ])('$name sends nothing', async ({ steps }) => {
    const { box, fetches } = await openSearch();
    for (const step of steps) {
      type(box, step);
      await wait(100);
    }
    await wait(1000);
    expect(fetches()).toHaveLength(1);
  });

  it('blanks show no Reset; text does, before it is sent', async () => {
    const { box } = await openSearch();
    type(box, '   ');
    expect(screen.queryByRole('button', { name: 'Réinitialiser' })).toBeNull();
    type(box, ' x');
    expect(screen.getByRole('button', { name: 'Réinitialiser' })).toBeTruthy();
  });

  it('the timer takes the filters current when it fires', async () => {
    const { box, fetches } = await openSearch();
    type(box, 'nord');
    fireEvent.change(screen.getByLabelText('Livraison'), { target: { value: 'home' } });
    await settle();
    await wait(350);
    await settle();
    expect(fetches().map((c) => c.filters)).toEqual([
      emptyBatchFilters,
      { ...emptyBatchFilters, delivery: 'home' },
      { ...emptyBatchFilters, delivery: 'home', q: 'nord' },
    ]);
  });

  it('Reset right after opening with only unsent text empties the box and refreshes nothing', async () => {
    const { box, fetches } = await openSearch();
    type(box, 'abc');
    fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser' }));
    expect(box.value).toBe('');
    await wait(1000);
    await settle();
    expect(fetches()).toHaveLength(1);
  });

  it('Reset from filters whose keys are all null but which are another value refreshes', async () => {
    const { box, fetches } = await openSearch();
    type(box, 'x');
    await wait(350);
    await settle();
    type(box, '');
    await wait(350);
    await settle();
    expect(fetches()[2].filters).toEqual(emptyBatchFilters);
    expect(fetches()[2].filters).not.toBe(emptyBatchFilters);
    type(box, 'unsent');
    fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser' }));
    await settle();
    expect(fetches()).toHaveLength(4);
    expect(fetches()[3].filters).toEqual(emptyBatchFilters);
    expect(box.value).toBe('');
    // The cancelled timer never fires.
    await wait(1000);
    await settle();
    expect(fetches()).toHaveLength(4);
  });

  it('Reset from a search empties the box', async () => {
    const { box, fetches } = await openSearch();
    type(box, 'sud');
    await wait(350);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser' }));
    await settle();
    expect(box.value).toBe('');
    expect(fetches().map((c) => c.filters.q)).toEqual([null, 'sud', null]);
  });
});

describe('filters', () => {
  it.each([
    ['Du', '2024-03-01', 'dateFrom'],
    ['Au', '2024-03-31', 'dateTo'],
    ['Statut', 'FULFILLED', 'status'],
    ['Livraison', 'school', 'delivery'],
  ] as const)('%s sends %s as %s at once; clearing it sends null', async (label, value, key) => {
    const { fetches } = open([page([b('a')])]);
    await screen.findByRole('listitem');
    fireEvent.change(screen.getByLabelText(label), { target: { value } });
    await waitFor(() => expect(fetches()).toHaveLength(2));
    expect(fetches()[1].filters).toEqual({ ...emptyBatchFilters, [key]: value });
    fireEvent.change(screen.getByLabelText(label), { target: { value: '' } });
    await waitFor(() => expect(fetches()).toHaveLength(3));
    expect(fetches()[2].filters).toEqual(emptyBatchFilters);
  });

  it('the school choice lists the job facets of the last refresh and sends the job id', async () => {
    const { fetches } = open([page([b('a')], { jobs: [{ id: 'j1', name: 'École Nord' }, { id: 'j2', name: 'École Sud' }] })]);
    await screen.findByRole('option', { name: 'École Sud' });
    const select = screen.getByLabelText('École') as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['', 'Toutes les écoles'],
      ['j1', 'École Nord'],
      ['j2', 'École Sud'],
    ]);
    fireEvent.change(select, { target: { value: 'j2' } });
    await waitFor(() => expect(fetches()).toHaveLength(2));
    expect(fetches()[1].filters).toEqual({ ...emptyBatchFilters, jobId: 'j2' });
  });

  it('the date pickers bound each other', async () => {
    open([page([])]);
    fireEvent.change(screen.getByLabelText('Du'), { target: { value: '2024-03-01' } });
    fireEvent.change(screen.getByLabelText('Au'), { target: { value: '2024-03-31' } });
    expect(screen.getByLabelText('Du').getAttribute('max')).toBe('2024-03-31');
    expect(screen.getByLabelText('Au').getAttribute('min')).toBe('2024-03-01');
    await settle();
  });

  it('a failed refresh after a filter change empties the list; one with the shown filters keeps it', async () => {
    const { fetches } = open([
      page([b('a')]),
      { fail: 'Server error: 502 Bad Gateway' },
      page([b('b', { status: 'DOWNLOADED' })]),
      { fail: 'Network error: offline' },
    ]);
    await screen.findByRole('listitem');
    fireEvent.change(screen.getByLabelText('Statut'), { target: { value: 'DOWNLOADED' } });
    await waitFor(() => expect(errorBox()).not.toBeNull());
    expect(titles()).toEqual([]);
    expect(errorBox()!.textContent).toBe('ErreurServer error: 502 Bad Gateway');
    // No empty state under the error box.
    expect(screen.queryByText('Aucun lot ne correspond à la recherche ou aux filtres.')).toBeNull();
    expect(consoleError).toHaveBeenCalledWith('[Batches] fetchBatchList failed:', 'Server error: 502 Bad Gateway');

    fireEvent.click(button('Actualiser'));
    await screen.findByRole('listitem', { name: 'Job b' });
    expect(errorBox()).toBeNull();
    fireEvent.click(button('Actualiser'));
    await waitFor(() => expect(errorBox()?.textContent).toBe('ErreurNetwork error: offline'));
    expect(titles()).toEqual(['Job b']);
    expect(fetches().map((c) => c.filters.status)).toEqual([null, 'DOWNLOADED', 'DOWNLOADED', 'DOWNLOADED']);
  });

  it.each([
    { status: 'READY_FOR_DOWNLOAD', texts: ['Aucun lot ne correspond à la recherche ou aux filtres.'] },
    { status: '', texts: ['Aucun lot à télécharger', 'Les nouveaux lots apparaîtront ici automatiquement.'] },
  ])('an empty answer with status filter "$status"', async ({ status, texts }) => {
    open([page([b('a')]), page([])]);
    await screen.findByRole('listitem');
    fireEvent.change(screen.getByLabelText('Statut'), { target: { value: status || 'FULFILLED' } });
    if (!status) fireEvent.change(screen.getByLabelText('Statut'), { target: { value: '' } });
    for (const text of texts) expect(await screen.findByText(text)).toBeTruthy();
  });

  it('a refused sign-in signs the user out and shows the readable message', async () => {
    open([{ fail: 'AUTH_SESSION_EXPIRED' }]);
    await waitFor(() => expect(errorBox()).not.toBeNull());
    expect(errorBox()!.textContent).toBe('ErreurSession expirée. Veuillez vous reconnecter.');
    expect(useAppStore.getState().auth).toMatchObject({ isAuthenticated: false, sessionExpired: true });
  });
});

describe('batch cards', () => {
  it('title, delivery pill, facts with date chips, and the id line', async () => {
    open([
      page([
        b('0123456789abcdef', {
          jobName: 'École Sud',
          deliveryMode: 'SCHOOL',
          orderCount: 12,
          itemCount: 1234,
          createdAt: new Date(2024, 2, 5, 9).toISOString(),
          submittedAt: new Date(2024, 2, 7, 9).toISOString(),
        }),
        b('fedcba9876543210', { jobName: null, deliveryMode: 'PICKUP', status: 'ODD' }),
      ]),
    ]);
    const named = await screen.findByRole('listitem', { name: 'École Sud' });
    expect(within(named).getByText('École')).toBeTruthy();
    expect(within(named).getByText('12 commande(s) · 1234 article(s) · Prêt le 2024-03-07 · Créé le 2024-03-05')).toBeTruthy();
    expect(within(named).getByText('Lot 01234567…')).toBeTruthy();
    expect(within(named).getByText('École Sud').getAttribute('title')).toBe('École Sud');

    const bare = card('Lot fedcba98…');
    // No separate id line, the unknown delivery mode shows its key, the unknown status its text.
    expect(within(bare).getAllByText('Lot fedcba98…')).toHaveLength(1);
    expect(within(bare).getByText('batches.delivery.PICKUP')).toBeTruthy();
    expect(within(bare).getByText('ODD')).toBeTruthy();
    expect(within(bare).queryAllByRole('button')).toEqual([]);
  });

  it.each([
    { status: 'READY_FOR_DOWNLOAD', pill: 'Prêt', buttons: [['Télécharger', null]] },
    {
      status: 'DOWNLOADED',
      pill: 'Téléchargé',
      buttons: [
        ['Re-télécharger', 'Re-télécharger les fichiers de ce lot? Les fichiers locaux seront écrasés.'],
        ['Marquer comme traité', null],
      ],
    },
    { status: 'FULFILLED', pill: 'Traité', buttons: [['Re-télécharger', 'Lot traité. Aucune action requise.']] },
  ])('status $status: pill and actions', async ({ status, pill, buttons }) => {
    open([page([b('a', { status })])]);
    const a = await screen.findByRole('listitem');
    expect(within(a).getByText(pill)).toBeTruthy();
    expect(within(a).getAllByRole('button').map((x) => [x.textContent, x.getAttribute('title')])).toEqual(buttons);
  });

  it('the facts and the last sync keep the fr-CA formats in English', async () => {
    await changeLanguage('en');
    open([page([b('a', { createdAt: new Date(2024, 10, 2, 9).toISOString() })])]);
    const a = await screen.findByRole('listitem');
    expect(within(a).getByText('3 order(s) · 7 item(s) · Created 2024-11-02')).toBeTruthy();
    expect(screen.getByText(/^Last sync: \d\d h \d\d min \d\d s$/)).toBeTruthy();
  });
});

describe('download and re-download', () => {
  it('a download keeps its card pending for the whole run, feeds the downloads list, then refreshes', async () => {
    const run = deferred<null>();
    const { bridge, fetches } = open([page([b('a'), b('b')]), page([b('a', { status: 'DOWNLOADED' }), b('b')])], {
      start_download: () => run.promise,
    });
    const a = await screen.findByRole('listitem', { name: 'Job a' });
    fireEvent.click(within(a).getByRole('button', { name: 'Télécharger' }));
    const pendingButton = await within(a).findByRole('button', { name: 'Téléchargement…' });
    expect((pendingButton as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.callsOf('start_download')).toEqual([{ batchId: 'a' }]);
    expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([]);
    // Other cards stay usable.
    expect((within(card('Job b')).getByRole('button') as HTMLButtonElement).disabled).toBe(false);
    expect(useAppStore.getState().downloads).toMatchObject([{ batchId: 'a', batchName: 'Job a', status: 'downloading' }]);

    await act(async () => run.resolve(null));
    await waitFor(() => expect(fetches()).toHaveLength(2));
    await within(card('Job a')).findByRole('button', { name: 'Marquer comme traité' });
    expect(useAppStore.getState().downloads).toMatchObject([{ batchId: 'a', status: 'completed' }]);
  });

  it.each([
    {
      failure: 'Download failed: Échec du téléchargement : 3 / 3 fichier(s) en échec',
      shown: 'Download failed: Échec du téléchargement : 3 / 3 fichier(s) en échec',
    },
    {
      failure: 'UPDATE_INSTALLING',
      shown:
        "Une mise à jour de l'application s'installe : Arvelune Desktop redémarre dans un instant. Réessayez ensuite.",
    },
    { failure: new Error('Download failed: Download folder not configured'), shown: 'Download failed: Download folder not configured' },
  ])('a failed download shows $shown and does not refresh', async ({ failure, shown }) => {
    const { fetches } = open([page([b('a')])], {
      start_download: () => {
        throw failure;
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Télécharger' }));
    await waitFor(() => expect(errorBox()).not.toBeNull());
    expect(errorBox()!.textContent).toBe(`Erreur${shown}`);
    expect(consoleError).toHaveBeenCalledWith('[Batches] startDownload failed:', expect.stringContaining(typeof failure === 'string' ? failure : failure.message));
    expect(fetches()).toHaveLength(1);
    expect((button('Télécharger') as HTMLButtonElement).disabled).toBe(false);
    expect(useAppStore.getState().downloads).toMatchObject([{ batchId: 'a', status: 'failed' }]);
  });

  it.each([
    { status: 'DOWNLOADED', answer: false, starts: 0 },
    { status: 'DOWNLOADED', answer: true, starts: 1 },
    { status: 'FULFILLED', answer: false, starts: 0 },
    { status: 'FULFILLED', answer: true, starts: 1 },
  ])('re-download of a $status batch asks first; answer $answer', async ({ status, answer, starts }) => {
    const { bridge } = open([page([b('a', { status })])], {
      'plugin:dialog|confirm': () => answer,
      start_download: () => null,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Re-télécharger' }));
    await settle();
    expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([
      { message: 'Re-télécharger les fichiers de ce lot? Les fichiers locaux seront écrasés.' },
    ]);
    expect(bridge.callsOf('start_download')).toHaveLength(starts);
    expect(useAppStore.getState().downloads).toHaveLength(starts);
  });

  it('the re-download label while pending', async () => {
    const run = deferred<null>();
    open([page([b('a', { status: 'DOWNLOADED' })])], { start_download: () => run.promise });
    fireEvent.click(await screen.findByRole('button', { name: 'Re-télécharger' }));
    const pending = await screen.findByRole('button', { name: 'Re-téléchargement…' });
    expect((pending as HTMLButtonElement).disabled).toBe(true);
    expect((button('Marquer comme traité') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => run.resolve(null));
  });

  it('a run that ends after the screen closed does not refresh', async () => {
    const run = deferred<null>();
    const { view, fetches } = open([page([b('a')])], { start_download: () => run.promise });
    fireEvent.click(await screen.findByRole('button', { name: 'Télécharger' }));
    await settle();
    view.unmount();
    await act(async () => run.resolve(null));
    expect(fetches()).toHaveLength(1);
    expect(useAppStore.getState().downloads).toMatchObject([{ batchId: 'a', status: 'completed' }]);
  });
});

describe('mark as fulfilled', () => {
  it('asks, sends FULFILLED, shows the pending label and refreshes', async () => {
    const patch = deferred<null>();
    const { bridge, fetches } = open([page([b('a', { status: 'DOWNLOADED' })]), page([b('a', { status: 'FULFILLED' })])], {
      update_batch_status: () => patch.promise,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Marquer comme traité' }));
    expect(await screen.findByRole('button', { name: 'Marquage en cours…' })).toBeTruthy();
    expect(bridge.callsOf('plugin:dialog|confirm')[0].message).toMatch(/^Marquer ce lot comme traité\?/);
    expect(bridge.callsOf('update_batch_status')).toEqual([{ batchId: 'a', status: 'FULFILLED' }]);
    await act(async () => patch.resolve(null));
    await waitFor(() => expect(fetches()).toHaveLength(2));
    expect(await within(card('Job a')).findByText('Traité')).toBeTruthy();
  });

  it('declined: nothing is sent', async () => {
    const { bridge } = open([page([b('a', { status: 'DOWNLOADED' })])], { 'plugin:dialog|confirm': () => false });
    fireEvent.click(await screen.findByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    expect(bridge.callsOf('update_batch_status')).toEqual([]);
  });

  it('a dialog that cannot be shown counts as declined', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { bridge } = open([page([b('a', { status: 'DOWNLOADED' })])], {
      'plugin:dialog|confirm': () => {
        throw 'Command plugin:dialog|confirm not allowed by ACL';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    expect(bridge.callsOf('update_batch_status')).toEqual([]);
  });

  it('a failure shows its message and frees the card', async () => {
    const { fetches } = open([page([b('a', { status: 'DOWNLOADED' })])], {
      update_batch_status: () => {
        throw 'Server error: 409 Conflict';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Marquer comme traité' }));
    await waitFor(() => expect(errorBox()?.textContent).toBe('ErreurServer error: 409 Conflict'));
    expect(consoleError).toHaveBeenCalledWith('[Batches] updateBatchStatus failed:', 'Server error: 409 Conflict');
    expect((button('Marquer comme traité') as HTMLButtonElement).disabled).toBe(false);
    expect(fetches()).toHaveLength(1);
  });
});

describe('one action per card at a time', () => {
  // The confirmation stays open until the test answers it, as a native dialog does.
  function openWithDialogs(status: string, handlers: FakeBridge['handlers'] = {}) {
    const dialogs: Deferred<boolean>[] = [];
    const opened = open([page([b('a', { status }), b('other', { status: 'DOWNLOADED' })])], {
      'plugin:dialog|confirm': () => {
        const d = deferred<boolean>();
        dialogs.push(d);
        return d.promise;
      },
      ...handlers,
    });
    return { ...opened, dialogs };
  }
  const answerAll = (dialogs: Deferred<boolean>[], answer: boolean) =>
    act(async () => {
      for (const d of dialogs) d.resolve(answer);
    });

  it('a doubled Re-download asks once and sends once; the card stays pending for the whole run', async () => {
    const run = deferred<null>();
    const { bridge, dialogs } = openWithDialogs('DOWNLOADED', {
      start_download: () =>
        bridge.callsOf('start_download').length === 1
          ? run.promise
          : Promise.reject('Download failed: Le téléchargement du lot a est déjà en cours.'),
    });
    const a = await screen.findByRole('listitem', { name: 'Job a' });
    fireEvent.click(within(a).getByRole('button', { name: 'Re-télécharger' }));
    fireEvent.click(within(a).getByRole('button', { name: 'Re-télécharger' }));
    // While the question is open, the card's other action is not taken either.
    fireEvent.click(within(a).getByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    expect(dialogs).toHaveLength(1);

    await answerAll(dialogs, true);
    await settle();
    expect(bridge.callsOf('start_download')).toEqual([{ batchId: 'a' }]);
    expect(bridge.callsOf('update_batch_status')).toEqual([]);
    expect(errorBox()).toBeNull();
    expect((within(a).getByRole('button', { name: 'Re-téléchargement…' }) as HTMLButtonElement).disabled).toBe(true);
    // Another card is not held up.
    fireEvent.click(within(card('Job other')).getByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    expect(dialogs).toHaveLength(2);
    await answerAll(dialogs.slice(1), false);
    await act(async () => run.resolve(null));
  });

  it('a doubled Mark as fulfilled asks once and sends once', async () => {
    const { bridge, dialogs } = openWithDialogs('DOWNLOADED', { update_batch_status: () => null });
    const a = await screen.findByRole('listitem', { name: 'Job a' });
    fireEvent.click(within(a).getByRole('button', { name: 'Marquer comme traité' }));
    fireEvent.click(within(a).getByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    await answerAll(dialogs, true);
    await settle();
    expect(dialogs).toHaveLength(1);
    expect(bridge.callsOf('update_batch_status')).toEqual([{ batchId: 'a', status: 'FULFILLED' }]);
  });

  it('after a declined question the card takes an action again', async () => {
    const { bridge, dialogs } = openWithDialogs('DOWNLOADED', { update_batch_status: () => null });
    const a = await screen.findByRole('listitem', { name: 'Job a' });
    fireEvent.click(within(a).getByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    await answerAll(dialogs, false);
    fireEvent.click(within(a).getByRole('button', { name: 'Marquer comme traité' }));
    await settle();
    expect(dialogs).toHaveLength(2);
    await answerAll(dialogs.slice(1), true);
    await settle();
    expect(bridge.callsOf('update_batch_status')).toEqual([{ batchId: 'a', status: 'FULFILLED' }]);
  });
});
