import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { changeLanguage } from '../i18n';
import { useAppStore } from '../stores/app';
import { useUploadStore } from '../stores/upload';
import { deferred, installBridge, type Deferred, type FakeBridge } from '../test/fakeBridge';
import {
  fileFixture,
  jobFixture,
  progressFixture,
  recoverableFixture,
  scanFixture,
  startResultFixture,
} from '../test/uploads';
import type { ScanResult, StartUploadResult, UploadJob } from '../types';
import UploadScreen from './UploadScreen';

afterEach(() => vi.restoreAllMocks());

const JOBS = [
  jobFixture('j1', { name: 'École Nord', status: 'PHOTOS', photoCount: 1 }),
  jobFixture('j2', { name: 'Collège Sud', status: 'SOMETHING_NEW', photoCount: 1234 }),
  jobFixture('j3', { name: 'Lycée Élise', status: 'EDITING', photoCount: 0 }),
];

/** Renders the screen; every command the screen asks at its opening answers by default. */
function open(handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge({
    list_upload_jobs: () => JOBS,
    recoverable_uploads: () => [],
    scan_upload_paths: ({ paths }) => scanFixture(paths as string[]),
    ...handlers,
  });
  const view = render(<UploadScreen />);
  return { bridge, view };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const store = () => useUploadStore.getState();
const queued = () => store().queue.map((f) => f.path);
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const queryButton = (name: string | RegExp) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const startButton = () => button(/^Téléverser \d+ photos?$/);
const errorLine = () => screen.queryByRole('alert')?.textContent ?? null;
const drop = (bridge: FakeBridge, paths: unknown) =>
  act(() => bridge.emit('drag-drop', { paths, position: { x: 10, y: 10 } }));
const options = () => screen.getAllByRole('option');

describe('job picker', () => {
  it('lists the jobs with their stage and photo count; a click chooses one', async () => {
    open();
    await screen.findByRole('listbox', { name: 'Séance' });
    expect(options().map((o) => o.textContent)).toEqual([
      'École NordPhotos · 1 photo',
      'Collège Sud1\u202f234 photos',
      'Lycée ÉliseEn retouche · 0 photo',
    ]);
    fireEvent.click(options()[1]);
    expect(store().job).toBe(JOBS[1]);
    expect(options().map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false']);
  });

  it.each([
    { jobs: JOBS, search: 'ecole', shown: ['École Nord'] },
    { jobs: JOBS, search: '  ÉLISE ', shown: ['Lycée Élise'] },
    { jobs: JOBS, search: 'e', shown: ['École Nord', 'Collège Sud', 'Lycée Élise'] },
    { jobs: JOBS, search: '   ', shown: ['École Nord', 'Collège Sud', 'Lycée Élise'] },
    { jobs: JOBS, search: 'nowhere', shown: 'Aucune séance ne correspond à la recherche.' },
    { jobs: [], search: '   ', shown: 'Aucune séance ne correspond à la recherche.' },
    { jobs: [], search: '', shown: 'Aucune séance ouverte au téléversement.' },
  ])('search $search over $jobs.length jobs shows $shown', async ({ jobs, search, shown }) => {
    open({ list_upload_jobs: () => jobs });
    const box = await screen.findByRole('searchbox', { name: 'Rechercher une séance…' });
    await settle();
    fireEvent.change(box, { target: { value: search } });
    if (typeof shown === 'string') {
      expect(screen.getByText(shown)).toBeTruthy();
      expect(screen.queryByRole('listbox')).toBeNull();
    } else {
      expect(options().map((o) => o.firstElementChild!.textContent)).toEqual(shown);
    }
  });

  it('loading shows before the first answer only; a refresh keeps the list and the choice, also of a job gone', async () => {
    let answer: Deferred<UploadJob[]> = deferred();
    const { bridge } = open({ list_upload_jobs: () => answer.promise });
    expect(screen.getByText('Chargement des séances…')).toBeTruthy();
    await act(async () => answer.resolve(JOBS));
    fireEvent.click(options()[0]);

    answer = deferred();
    fireEvent.click(button('Actualiser'));
    expect(button('Actualiser').disabled).toBe(true);
    expect(screen.queryByText('Chargement des séances…')).toBeNull();
    expect(options()).toHaveLength(3);
    await act(async () => answer.resolve([JOBS[2]]));
    expect(options().map((o) => o.firstElementChild!.textContent)).toEqual(['Lycée Élise']);
    expect(store().job).toBe(JOBS[0]);

    // The start still sends the chosen job as it was answered.
    act(() => store().addScan(scanFixture(['/p/a.jpg'])));
    bridge.handlers.start_upload = () => startResultFixture();
    fireEvent.click(startButton());
    await settle();
    expect(bridge.callsOf('start_upload')).toEqual([{ jobId: 'j1', jobName: 'École Nord', paths: ['/p/a.jpg'] }]);
  });

  it('a failure is worded in the picker', async () => {
    open({
      list_upload_jobs: () => {
        throw 'NETWORK_ERROR';
      },
    });
    expect(await screen.findByText('Erreur réseau. Vérifiez votre connexion.')).toBeTruthy();
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('options cannot be chosen while an upload starts', async () => {
    const started = deferred<StartUploadResult>();
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({ start_upload: () => started.promise });
    await screen.findByRole('listbox');
    fireEvent.click(startButton());
    expect(options().every((o) => (o as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => started.resolve(startResultFixture()));
  });

  it.each([
    ['answers', () => null],
    ['fails', () => Promise.reject('Failed to clear credentials: disk full')],
  ])('the scope-missing card replaces the picker; "Se reconnecter" signs out when logout %s, keeping the queue', async (_how, logout) => {
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    const { bridge } = open({
      list_upload_jobs: () => Promise.reject('AUTH_UPLOAD_SCOPE_MISSING'),
      logout,
    });
    const reconnect = await screen.findByRole('button', { name: 'Se reconnecter' });
    expect(
      screen.getByText(
        "Pour téléverser, reconnectez-vous une fois : votre connexion actuelle date d'avant le téléversement.",
      ),
    ).toBeTruthy();
    expect(screen.queryByRole('searchbox')).toBeNull();
    fireEvent.click(reconnect);
    await settle();
    expect(bridge.callsOf('logout')).toEqual([{}]);
    expect(useAppStore.getState().auth).toMatchObject({ isAuthenticated: false });
    expect(useAppStore.getState().auth.sessionExpired).toBeUndefined();
    expect(store().job).toBe(JOBS[0]);
    expect(queued()).toEqual(['/p/a.jpg']);
  });
});

describe('adding files', () => {
  it('a drag over the window highlights the drop zone; the drop scans the paths unchanged', async () => {
    const { bridge } = open();
    await settle();
    const zone = screen.getByTestId('drop-zone');
    act(() => bridge.emit('drag-enter', { paths: ['/p'], position: { x: 1, y: 1 } }));
    expect(zone.getAttribute('data-dragging')).toBe('true');
    expect(within(zone).getByText('Déposez pour ajouter à la file')).toBeTruthy();
    act(() => bridge.emit('drag-leave', null));
    expect(zone.getAttribute('data-dragging')).toBe('false');
    act(() => bridge.emit('drag-over', { position: { x: 2, y: 2 } }));
    expect(zone.getAttribute('data-dragging')).toBe('true');

    drop(bridge, ['/photos/day1', '/photos/a.jpg', '/photos/day1']);
    expect(zone.getAttribute('data-dragging')).toBe('false');
    await settle();
    expect(bridge.callsOf('scan_upload_paths')).toEqual([{ paths: ['/photos/day1', '/photos/a.jpg', '/photos/day1'] }]);
  });

  it('the same folder dropped twice leaves the queue as after the first drop; a refused path is listed once', async () => {
    const result = scanFixture(['/d/1.jpg', '/d/2.jpg'], { raw: ['/d/x.cr2'], holdSeq: 1 });
    const { bridge } = open({ scan_upload_paths: () => result });
    await settle();
    drop(bridge, ['/d']);
    await settle();
    drop(bridge, ['/d']);
    await settle();
    expect(queued()).toEqual(['/d/1.jpg', '/d/2.jpg']);
    expect(store().refused.raw).toEqual(['/d/x.cr2']);
    expect(screen.getByText('1 fichier RAW refusé — exportez-le en JPEG.')).toBeTruthy();
    expect(screen.getByText('2 photos prêtes (2 Ko)')).toBeTruthy();
  });

  it('a drop without paths, or with entries that are not paths, scans only the paths', async () => {
    const { bridge } = open();
    await settle();
    drop(bridge, []);
    drop(bridge, undefined);
    await settle();
    expect(bridge.callsOf('scan_upload_paths')).toEqual([]);
    drop(bridge, ['/a.jpg', 7, null]);
    await settle();
    expect(bridge.callsOf('scan_upload_paths')).toEqual([{ paths: ['/a.jpg'] }]);
  });

  it.each([
    ['several files', ['/p/a.jpg', '/p/b.png'], [{ paths: ['/p/a.jpg', '/p/b.png'] }]],
    ['one file', '/p/a.jpg', [{ paths: ['/p/a.jpg'] }]],
    ['nothing (cancelled)', null, []],
  ])('the file dialog offers images; choosing %s scans that', async (_what, answer, scans) => {
    const { bridge } = open({ 'plugin:dialog|open': () => answer });
    await settle();
    fireEvent.click(button('Choisir des photos'));
    await settle();
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([
      {
        options: {
          multiple: true,
          filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'tif', 'tiff', 'webp'] }],
        },
      },
    ]);
    expect(bridge.callsOf('scan_upload_paths')).toEqual(scans);
    expect(errorLine()).toBeNull();
  });

  it('the folder dialog scans the chosen folder; a failing dialog shows nothing', async () => {
    const { bridge } = open({ 'plugin:dialog|open': () => '/photos/day2' });
    await settle();
    fireEvent.click(button('Choisir un dossier'));
    await settle();
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([{ options: { directory: true } }]);
    expect(bridge.callsOf('scan_upload_paths')).toEqual([{ paths: ['/photos/day2'] }]);

    bridge.handlers['plugin:dialog|open'] = () => Promise.reject('Command plugin:dialog|open not allowed by ACL');
    fireEvent.click(button('Choisir un dossier'));
    await settle();
    expect(bridge.callsOf('scan_upload_paths')).toHaveLength(1);
    expect(errorLine()).toBeNull();
  });

  it('while scanning: the dialogs and the start are disabled, the scanning line shows, drops are still taken', async () => {
    act(() => store().setJob(JOBS[0]));
    const scans: Deferred<ScanResult>[] = [];
    const { bridge } = open({
      scan_upload_paths: () => {
        const d = deferred<ScanResult>();
        scans.push(d);
        return d.promise;
      },
    });
    await settle();
    act(() => store().addScan(scanFixture(['/q.jpg'])));
    drop(bridge, ['/a']);
    await settle();
    expect(screen.getByText('Analyse des fichiers…')).toBeTruthy();
    expect([button('Choisir des photos'), button('Choisir un dossier'), startButton()].map((b) => b.disabled)).toEqual([
      true,
      true,
      true,
    ]);
    drop(bridge, ['/b']);
    await settle();
    expect(scans).toHaveLength(2);
    // Answers are merged in arrival order.
    await act(async () => scans[1].resolve(scanFixture(['/b/1.jpg'])));
    await act(async () => scans[0].resolve(scanFixture(['/a/1.jpg'])));
    expect(queued()).toEqual(['/q.jpg', '/b/1.jpg', '/a/1.jpg']);
    expect(screen.queryByText('Analyse des fichiers…')).toBeNull();
    expect(startButton().disabled).toBe(false);
  });

  it.each([
    ['UPDATE_INSTALLING', "Une mise à jour de l'application s'installe : Arvelune Desktop redémarre dans un instant. Réessayez ensuite."],
    ['UPLOAD_SCAN: blocking pool closed', 'UPLOAD_SCAN: blocking pool closed'],
  ])('a scan failing with %s shows %s and leaves the queue', async (failure, shown) => {
    act(() => store().addScan(scanFixture(['/q.jpg'])));
    const { bridge } = open({ scan_upload_paths: () => Promise.reject(failure) });
    await settle();
    drop(bridge, ['/a']);
    await settle();
    expect(errorLine()).toBe(shown);
    expect(queued()).toEqual(['/q.jpg']);
    // The next scan clears the line.
    bridge.handlers.scan_upload_paths = () => scanFixture([]);
    drop(bridge, ['/b']);
    await settle();
    expect(errorLine()).toBeNull();
  });

  it('only the upload screen takes drops; a scan answered after the screen closed still reaches the store', async () => {
    const scan = deferred<ScanResult>();
    const { bridge, view } = open({ scan_upload_paths: () => scan.promise });
    await settle();
    drop(bridge, ['/a']);
    view.unmount();
    expect(['drag-enter', 'drag-over', 'drag-leave', 'drag-drop'].map((e) => bridge.listenerCount(e))).toEqual([0, 0, 0, 0]);
    await act(async () => scan.resolve(scanFixture(['/a/1.jpg'], { raw: ['/a/r.nef'], holdSeq: 8 })));
    expect(queued()).toEqual(['/a/1.jpg']);
    expect(store().refused.raw).toEqual(['/a/r.nef']);
    expect(store().takenSeqs).toEqual([8]);
  });
});

describe('queue', () => {
  it('301 files: 300 names listed and one more line; the counts and the start cover all 301', async () => {
    const files = Array.from({ length: 301 }, (_, i) => fileFixture(`/p/img${String(i).padStart(3, '0')}.jpg`, 1024));
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(files));
    });
    const { bridge } = open({ start_upload: () => startResultFixture() });
    await settle();
    expect(screen.getByText('301 photos prêtes (301 Ko)')).toBeTruthy();
    const list = screen.getByRole('list', { name: 'Voir la liste' });
    const rows = within(list).getAllByRole('listitem');
    expect(rows).toHaveLength(301);
    expect(rows[299].textContent).toContain('img299.jpg');
    expect(rows[300].textContent).toBe('… et 1 autre');
    expect(startButton().textContent).toBe('Téléverser 301 photos');
    fireEvent.click(startButton());
    await settle();
    expect((bridge.callsOf('start_upload')[0].paths as string[]).length).toBe(301);
  });

  it('a row shows name, size and path, and its button removes it; Clear empties the queue and the refused lists', async () => {
    act(() => store().addScan(scanFixture([fileFixture('/p/a.jpg', 1536), '/p/b.jpg'], { tooLarge: ['/p/big.tif'] })));
    open();
    await settle();
    const list = screen.getByRole('list', { name: 'Voir la liste' });
    const first = within(list).getAllByRole('listitem')[0];
    expect(first.textContent).toBe('a.jpg1,5 Ko');
    expect(within(first).getByText('a.jpg').getAttribute('title')).toBe('/p/a.jpg');
    fireEvent.click(within(first).getByRole('button', { name: 'Retirer de la file' }));
    expect(queued()).toEqual(['/p/b.jpg']);

    expect(screen.getByText('1 fichier de plus de 200 Mo refusé.')).toBeTruthy();
    fireEvent.click(button('Vider la file'));
    expect(queued()).toEqual([]);
    expect(store().refused.tooLarge).toEqual([]);
    expect(queryButton('Vider la file')).toBeNull();
    expect(screen.queryByText(/refusé/)).toBeNull();
  });

  it('the refused lists: one disclosure per kind with its count, naming each path', async () => {
    act(() =>
      store().addScan(
        scanFixture([], {
          raw: ['/p/a.cr2', '/p/b.nef'],
          tooLarge: ['/p/huge.tif'],
          unsupported: ['/p/doc.pdf'],
          unreadable: ['/mnt/share'],
        }),
      ),
    );
    open();
    await settle();
    const summaries = [...document.querySelectorAll('summary')].map((s) => s.textContent);
    expect(summaries).toEqual([
      '2 fichiers RAW refusés — exportez-les en JPEG.',
      '1 fichier de plus de 200 Mo refusé.',
      '1 fichier non pris en charge ignoré.',
      '1 dossier ou fichier illisible — vérifiez la connexion (lecteur réseau?), puis ajoutez-le de nouveau.',
    ]);
    const raw = screen.getByText('b.nef');
    expect(raw.getAttribute('title')).toBe('/p/b.nef');
  });

  it.each([
    {
      language: 'fr' as const,
      plain: '1 dossier ou fichier illisible — vérifiez la connexion (lecteur réseau?), puis ajoutez-le de nouveau.',
      reasoned: '3 dossiers ou fichiers non ajoutés — voir la liste pour savoir pourquoi',
      rows: [
        ['photos — pas un chemin complet (commence par un nom de dossier, pas par /)', 'photos'],
        ['\uFFFD.jpg — son nom ne peut pas être lu comme du texte ; renommez-le', '/p/\uFFFD.jpg'],
        ['new — illisible', '/p/new'],
      ],
    },
    {
      language: 'en' as const,
      plain: '1 folder or file unreadable — check the connection (network drive?), then add it again.',
      reasoned: '3 folders or files not added — show the list for why',
      rows: [
        ['photos — not a full path (starts with a folder name, not /)', 'photos'],
        ['\uFFFD.jpg — its name cannot be read as text; rename it', '/p/\uFFFD.jpg'],
        ['new — unreadable', '/p/new'],
      ],
    },
  ])('[$language] unreadable paths with a reason of their own show it; the connection advice counts only the others', async ({ language, plain, reasoned, rows }) => {
    await act(() => changeLanguage(language));
    act(() =>
      store().addScan(
        scanFixture([], {
          unreadable: ['/mnt/share', 'photos', '/p/\uFFFD.jpg', '/p/new'],
          unreadableReasons: [
            { path: 'photos', reason: 'PATH_NOT_ABSOLUTE' },
            { path: '/p/\uFFFD.jpg', reason: 'NAME_NOT_UTF8' },
            { path: '/p/new', reason: 'SOMETHING_NEW' },
          ],
        }),
      ),
    );
    open();
    await settle();
    const details = [...document.querySelectorAll('details')].filter((d) => d.className.includes('amber'));
    expect(details.map((d) => d.querySelector('summary')!.textContent)).toEqual([plain, reasoned]);
    const entries = (d: Element) => [...d.querySelectorAll('li')].map((li) => [li.textContent, li.getAttribute('title')]);
    expect(entries(details[0])).toEqual([['share', '/mnt/share']]);
    expect(entries(details[1])).toEqual(rows);
  });

  it('a long refused list names the first 300 paths and counts the others', async () => {
    const paths = Array.from({ length: 400 }, (_, i) => `/p/doc${i}.pdf`);
    act(() => store().addScan(scanFixture([], { unsupported: paths })));
    open();
    await settle();
    const summary = screen.getByText('400 fichiers non pris en charge ignorés.');
    const rows = within(summary.parentElement!).getAllByRole('listitem');
    expect(rows).toHaveLength(301);
    expect(rows[299].textContent).toBe('doc299.pdf');
    expect(rows[300].textContent).toBe('… et 100 autres');
  });

  it('a long list of paths with reasons names the first 300 and counts the others', async () => {
    const paths = Array.from({ length: 302 }, (_, i) => `photos/${i}`);
    act(() =>
      store().addScan(
        scanFixture([], { unreadable: paths, unreadableReasons: paths.map((path) => ({ path, reason: 'PATH_NOT_ABSOLUTE' })) }),
      ),
    );
    open();
    await settle();
    const summary = screen.getByText('302 dossiers ou fichiers non ajoutés — voir la liste pour savoir pourquoi');
    const rows = within(summary.parentElement!).getAllByRole('listitem');
    expect(rows).toHaveLength(301);
    expect(rows[299].textContent).toBe('299 — pas un chemin complet (commence par un nom de dossier, pas par /)');
    expect(rows[300].textContent).toBe('… et 2 autres');
    expect(screen.queryByText(/vérifiez la connexion/)).toBeNull();
  });
});

describe('start', () => {
  it('needs a job and a queue: the hint asks for a job, the tooltip names the chosen one', async () => {
    open();
    await screen.findByRole('listbox');
    expect(startButton().disabled).toBe(true);
    expect(screen.queryByText("Choisissez d'abord une séance.")).toBeNull();
    act(() => store().addScan(scanFixture(['/p/a.jpg'])));
    expect(startButton().disabled).toBe(true);
    expect(screen.getByText("Choisissez d'abord une séance.")).toBeTruthy();
    fireEvent.click(options()[0]);
    expect(startButton().disabled).toBe(false);
    expect(startButton().title).toBe('Vers « École Nord »');
    expect(startButton().textContent).toBe('Téléverser 1 photo');
    expect(screen.queryByText("Choisissez d'abord une séance.")).toBeNull();
  });

  it('sends the queue; only the sent paths leave it, files added meanwhile wait for the next upload', async () => {
    const started = deferred<StartUploadResult>();
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg']));
      store().setFinished({ sessionId: 'old', state: 'completed', error: null });
      store().setLeftOut([{ name: 'x.jpg', path: '/x.jpg', reason: 'raw' }]);
    });
    const { bridge } = open({ start_upload: () => started.promise });
    await settle();
    fireEvent.click(startButton());
    expect(startButton().disabled).toBe(true);
    expect(startButton().querySelector('.animate-spin')).not.toBeNull();
    expect(store().leftOut).toEqual([]);
    expect(bridge.callsOf('start_upload')).toEqual([{ jobId: 'j1', jobName: 'École Nord', paths: ['/p/a.jpg', '/p/b.jpg'] }]);

    drop(bridge, ['/p/c.jpg']);
    await settle();
    await act(async () => started.resolve(startResultFixture({ sessionId: 's9', accepted: 2 })));
    expect(queued()).toEqual(['/p/c.jpg']);
    expect(store().finished).toBeNull();
    expect(errorLine()).toBeNull();
    expect(startButton().querySelector('.animate-spin')).toBeNull();
  });

  it('a long left-out list names the first 300 files and counts the others', async () => {
    const missing = Array.from({ length: 100_000 }, (_, i) => `/p/gone${i}.jpg`);
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({ start_upload: () => startResultFixture({ sessionId: null, accepted: 0, missing }) });
    await settle();
    fireEvent.click(startButton());
    await settle();
    const summary = screen.getByText('100 000 fichiers laissés de côté au démarrage — voir la liste', { normalizer: (t) => t });
    const rows = within(summary.parentElement!).getAllByRole('listitem');
    expect(rows).toHaveLength(301);
    expect(rows[299].textContent).toBe('gone299.jpg — introuvable (déplacé ou supprimé)');
    expect(rows[300].textContent).toBe('… et 99 700 autres');
  });

  it('every queued file vanished since its scan: no run, "no eligible photo", the left-out list says why', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg']));
    });
    open({
      start_upload: () => startResultFixture({ sessionId: null, accepted: 0, missing: ['/p/a.jpg', '/p/b.jpg'] }),
    });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBe('Aucune photo admissible à téléverser.');
    expect(queued()).toEqual([]);
    expect(screen.getByText('2 fichiers laissés de côté au démarrage — voir la liste')).toBeTruthy();
    const entries = [...document.querySelectorAll('details li')].map((li) => [li.textContent, li.getAttribute('title')]);
    expect(entries).toEqual([
      ['a.jpg — introuvable (déplacé ou supprimé)', '/p/a.jpg'],
      ['b.jpg — introuvable (déplacé ou supprimé)', '/p/b.jpg'],
    ]);
  });

  it('one of three files grew over 200 MB: the run starts with two, the third is listed as too large', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg', '/p/c.jpg']));
    });
    open({
      start_upload: () =>
        startResultFixture({ sessionId: 's2', accepted: 2, refused: scanFixture([], { tooLarge: ['/p/c.jpg'] }) }),
    });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBeNull();
    expect(store().leftOut).toEqual([{ name: 'c.jpg', path: '/p/c.jpg', reason: 'tooLarge' }]);
    expect(screen.getByText('1 fichier laissé de côté au démarrage — voir la liste')).toBeTruthy();
  });

  it('the left-out list gives an unreadable path refused without a failed read its own reason', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({
      start_upload: () =>
        startResultFixture({
          sessionId: null,
          accepted: 0,
          refused: scanFixture([], {
            unreadable: ['/mnt/share/a.jpg', 'p/b.jpg', '/p/\uFFFD.jpg', '/p/new.jpg'],
            unreadableReasons: [
              { path: 'p/b.jpg', reason: 'PATH_NOT_ABSOLUTE' },
              { path: '/p/\uFFFD.jpg', reason: 'NAME_NOT_UTF8' },
              { path: '/p/new.jpg', reason: 'SOMETHING_NEW' },
            ],
          }),
        }),
    });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(screen.getByText('4 fichiers laissés de côté au démarrage — voir la liste')).toBeTruthy();
    const entries = [...document.querySelectorAll('details li')].map((li) => [li.textContent, li.getAttribute('title')]);
    expect(entries).toEqual([
      ['a.jpg — illisible', '/mnt/share/a.jpg'],
      ['b.jpg — pas un chemin complet (commence par un nom de dossier, pas par /)', 'p/b.jpg'],
      ['\uFFFD.jpg — son nom ne peut pas être lu comme du texte ; renommez-le', '/p/\uFFFD.jpg'],
      ['new.jpg — illisible', '/p/new.jpg'],
    ]);
  });

  it('a failed start keeps every queued file, and a second press sends them again', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg']));
    });
    const { bridge } = open({ start_upload: () => Promise.reject('UPLOAD_ALREADY_RUNNING') });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBe('Un téléversement est déjà en cours.');
    expect(queued()).toEqual(['/p/a.jpg', '/p/b.jpg']);
    expect(store().leftOut).toEqual([]);
    fireEvent.click(startButton());
    await settle();
    expect(bridge.callsOf('start_upload').map((a) => a.paths)).toEqual([
      ['/p/a.jpg', '/p/b.jpg'],
      ['/p/a.jpg', '/p/b.jpg'],
    ]);
  });

  it('a start still pending when the screen is left and shown again keeps the button off; no second start is sent', async () => {
    const started = deferred<StartUploadResult>();
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg']));
    });
    const { bridge, view } = open({ start_upload: () => started.promise });
    await settle();
    fireEvent.click(startButton());
    view.unmount();
    expect(store().pendingStart).toEqual({ paths: ['/p/a.jpg', '/p/b.jpg'] });

    render(<UploadScreen />);
    await settle();
    expect(startButton().disabled).toBe(true);
    expect(startButton().querySelector('.animate-spin')).not.toBeNull();
    expect(options().every((o) => (o as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(startButton());
    await settle();
    expect(bridge.callsOf('start_upload')).toHaveLength(1);

    await act(async () => started.resolve(startResultFixture({ sessionId: 's4', accepted: 2 })));
    expect(store().pendingStart).toBeNull();
    expect(queued()).toEqual([]);
    expect(startButton().querySelector('.animate-spin')).toBeNull();
  });

  it.each(
    [
      { outcome: 'a failure', answer: (d: Deferred<StartUploadResult>) => d.reject('UPLOAD_ALREADY_RUNNING'), shown: 'Un téléversement est déjà en cours.' },
      {
        outcome: 'no session',
        answer: (d: Deferred<StartUploadResult>) => d.resolve(startResultFixture({ sessionId: null, accepted: 0, missing: ['/p/a.jpg'] })),
        shown: 'Aucune photo admissible à téléverser.',
      },
    ].flatMap((c) => [
      { ...c, when: 'while the screen is away', away: true },
      { ...c, when: 'once it is shown again', away: false },
    ]),
  )('a start left pending ends in $outcome $when: the screen says so until the next start', async ({ answer, shown, away }) => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    const started = deferred<StartUploadResult>();
    const { bridge, view } = open({ start_upload: () => started.promise });
    await settle();
    fireEvent.click(startButton());
    view.unmount();
    if (away) await act(async () => answer(started));
    render(<UploadScreen />);
    await settle();
    if (!away) await act(async () => answer(started));
    expect(errorLine()).toBe(shown);
    expect(startButton().querySelector('.animate-spin')).toBeNull();

    const next = deferred<StartUploadResult>();
    bridge.handlers.start_upload = () => next.promise;
    act(() => store().addScan(scanFixture(['/p/b.jpg'])));
    fireEvent.click(startButton());
    expect(errorLine()).toBeNull();
    await act(async () => next.resolve(startResultFixture()));
    expect(errorLine()).toBeNull();
  });

  it.each(
    [
      {
        source: "a drop's scan",
        command: 'scan_upload_paths',
        begin: (bridge: FakeBridge) => drop(bridge, ['/p/new']),
        failure: 'UPLOAD_SCAN: blocking pool closed',
        shown: 'UPLOAD_SCAN: blocking pool closed',
      },
      {
        source: 'the watch folder',
        command: 'start_watch_folder',
        begin: () => fireEvent.click(button('Surveiller un dossier')),
        failure: 'WATCH_FOLDER_NOT_FOUND',
        shown: 'Dossier introuvable.',
      },
    ].flatMap((c) => [
      { ...c, startLast: true },
      { ...c, startLast: false },
    ]),
  )('$source fails while a start is pending, the start failing last: $startLast; the line says the later failure', async ({ command, begin, failure, shown, startLast }) => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    const started = deferred<StartUploadResult>();
    const other = deferred<unknown>();
    const { bridge } = open({
      start_upload: () => started.promise,
      [command]: () => other.promise,
      'plugin:dialog|open': () => '/cards/in',
    });
    await settle();
    fireEvent.click(startButton());
    begin(bridge);
    await settle();
    const startFails = () => started.reject('UPLOAD_ALREADY_RUNNING');
    const otherFails = () => other.reject(failure);
    for (const answer of startLast ? [otherFails, startFails] : [startFails, otherFails]) await act(async () => answer());
    expect(errorLine()).toBe(startLast ? 'Un téléversement est déjà en cours.' : shown);
  });

  it('an expired sign-in at the start signs out and keeps the queue', async () => {
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({ start_upload: () => Promise.reject('AUTH_SESSION_EXPIRED') });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(useAppStore.getState().auth.sessionExpired).toBe(true);
    expect(errorLine()).toBe('Session expirée. Veuillez vous reconnecter.');
    expect(queued()).toEqual(['/p/a.jpg']);
  });

  it.each([
    { how: 'a start refused for an expired sign-in', failure: 'AUTH_SESSION_EXPIRED', signOut: () => undefined, shown: 'Session expirée. Veuillez vous reconnecter.' },
    { how: 'signing out after a failed start', failure: 'UPLOAD_ALREADY_RUNNING', signOut: () => useAppStore.getState().clearAuth(), shown: 'Un téléversement est déjà en cours.' },
  ])('$how: once signed in again the screen no longer says how the start failed; the queue is kept', async ({ failure, signOut, shown }) => {
    const signedIn = { isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null };
    act(() => {
      useAppStore.getState().setAuth(signedIn);
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    const { view } = open({ start_upload: () => Promise.reject(failure) });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBe(shown);
    view.unmount();
    act(signOut);
    expect(useAppStore.getState().auth.isAuthenticated).toBe(false);

    act(() => useAppStore.getState().setAuth(signedIn));
    render(<UploadScreen />);
    await settle();
    expect(errorLine()).toBeNull();
    expect(queued()).toEqual(['/p/a.jpg']);
  });

  it('a start answered after the screen closed still updates the queue, the left-out list and the end record', async () => {
    const started = deferred<StartUploadResult>();
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg', '/p/b.jpg']));
      store().setFinished({ sessionId: 'old', state: 'completed', error: null });
    });
    const { view } = open({ start_upload: () => started.promise });
    await settle();
    fireEvent.click(startButton());
    view.unmount();
    await act(async () =>
      started.resolve(startResultFixture({ sessionId: 's3', refused: scanFixture([], { raw: ['/p/b.jpg'] }) })),
    );
    expect(queued()).toEqual([]);
    expect(store().leftOut).toEqual([{ name: 'b.jpg', path: '/p/b.jpg', reason: 'raw' }]);
    expect(store().finished).toBeNull();
  });
});

describe('watch folder', () => {
  it('watching: the folder dialog, then the command; stopping goes back to the hint', async () => {
    const { bridge } = open({ 'plugin:dialog|open': () => '/cards/in', start_watch_folder: () => null, stop_watch_folder: () => null });
    await settle();
    expect(screen.getByText(/^Les nouvelles photos déposées dans un dossier/)).toBeTruthy();
    fireEvent.click(button('Surveiller un dossier'));
    await settle();
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([{ options: { directory: true } }]);
    expect(bridge.callsOf('start_watch_folder')).toEqual([{ path: '/cards/in' }]);
    expect(store().watchPath).toBe('/cards/in');
    const active = screen.getByText("Surveillance de /cards/in — les nouvelles photos s'ajoutent à la file.");
    expect(active.getAttribute('title')).toBe('/cards/in');

    fireEvent.click(button('Arrêter la surveillance'));
    await settle();
    expect(bridge.callsOf('stop_watch_folder')).toEqual([{}]);
    expect(store().watchPath).toBeNull();
    expect(queryButton('Surveiller un dossier')).not.toBeNull();
  });

  it('a cancelled dialog changes nothing and shows no error', async () => {
    const { bridge } = open({ 'plugin:dialog|open': () => null });
    await settle();
    fireEvent.click(button('Surveiller un dossier'));
    await settle();
    expect(bridge.callsOf('start_watch_folder')).toEqual([]);
    expect(errorLine()).toBeNull();
  });

  it.each([
    ['WATCH_FOLDER_NOT_FOUND', 'Dossier introuvable.'],
    ['WATCH_FOLDER_UNREADABLE', 'Ce dossier ne peut pas être lu en entier pour l\'instant (lecteur réseau?). Réessayez dans un moment.'],
    ['WATCH_FOLDER_START: pool gone', 'WATCH_FOLDER_START: pool gone'],
  ])('starting fails with %s: %s, nothing watched', async (failure, shown) => {
    open({ 'plugin:dialog|open': () => '/x', start_watch_folder: () => Promise.reject(failure) });
    await settle();
    fireEvent.click(button('Surveiller un dossier'));
    await settle();
    expect(errorLine()).toBe(shown);
    expect(store().watchPath).toBeNull();
  });

  it('failing to stop keeps the watched folder shown, with the error', async () => {
    act(() => store().setWatchPath('/cards/in'));
    open({ stop_watch_folder: () => Promise.reject('UPLOAD_STATE_LOCK') });
    await settle();
    fireEvent.click(button('Arrêter la surveillance'));
    await settle();
    expect(errorLine()).toBe('UPLOAD_STATE_LOCK');
    expect(store().watchPath).toBe('/cards/in');
    expect(screen.getByText(/^Surveillance de \/cards\/in/)).toBeTruthy();
  });
});

describe('run card and recovery panel on the screen', () => {
  it('a held snapshot replaces the composer; drops keep filling the queue; New upload brings the composer back', async () => {
    act(() => store().setProgress(progressFixture({ state: 'completed', completedFiles: 4, uploadedBytes: 4096 })));
    const { bridge } = open({ upload_server_status: () => null });
    await settle();
    expect(screen.getByRole('region', { name: 'École Nord' })).toBeTruthy();
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.queryByTestId('drop-zone')).toBeNull();

    drop(bridge, ['/p/new1.jpg', '/p/new2.jpg']);
    await settle();
    expect(screen.getByText('2 nouvelles photos en attente du prochain téléversement.')).toBeTruthy();

    act(() => store().setLeftOut([{ name: 'r.nef', path: '/r.nef', reason: 'raw' }]));
    fireEvent.click(button('Nouveau téléversement'));
    expect(store().progress).toBeNull();
    expect(store().leftOut).toEqual([]);
    await screen.findByRole('listbox');
    expect(screen.getByText('2 photos prêtes (2 Ko)')).toBeTruthy();
    expect(screen.queryByText(/en attente du prochain téléversement/)).toBeNull();
  });

  it('a drop that fails while the run card shows says so there; the next scan clears it', async () => {
    act(() => store().setProgress(progressFixture({ state: 'uploading' })));
    const { bridge } = open({ scan_upload_paths: () => Promise.reject('UPLOAD_SCAN: blocking pool closed') });
    await settle();
    drop(bridge, ['/p/new']);
    await settle();
    expect(errorLine()).toBe('UPLOAD_SCAN: blocking pool closed');
    bridge.handlers.scan_upload_paths = () => scanFixture(['/p/new/1.jpg']);
    drop(bridge, ['/p/new']);
    await settle();
    expect(errorLine()).toBeNull();
    expect(screen.getByText('1 nouvelle photo en attente du prochain téléversement.')).toBeTruthy();
  });

  it('a failed start is not shown next to a run card', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({ start_upload: () => Promise.reject('UPLOAD_ALREADY_RUNNING') });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBe('Un téléversement est déjà en cours.');
    act(() => store().setProgress(progressFixture({ state: 'uploading' })));
    expect(errorLine()).toBeNull();
  });

  it('a failed start does not come back with the composer after another run ended', async () => {
    act(() => {
      store().setJob(JOBS[0]);
      store().addScan(scanFixture(['/p/a.jpg']));
    });
    open({ start_upload: () => Promise.reject('UPLOAD_ALREADY_RUNNING'), upload_server_status: () => null });
    await settle();
    fireEvent.click(startButton());
    await settle();
    expect(errorLine()).toBe('Un téléversement est déjà en cours.');
    // Another session, resumed from the unfinished uploads, runs to its end.
    act(() => store().setProgress(progressFixture({ sessionId: 's7', state: 'uploading' })));
    act(() => store().setProgress(progressFixture({ sessionId: 's7', state: 'completed' })));
    fireEvent.click(button('Nouveau téléversement'));
    await screen.findByRole('listbox');
    expect(errorLine()).toBeNull();
  });

  it('the panel lists unfinished uploads without the session the card shows; none while a run is active', async () => {
    const list = [recoverableFixture('s1', 'interrupted'), recoverableFixture('s7', 'paused')];
    act(() => store().setProgress(progressFixture({ state: 'interrupted', error: 'UPLOAD_INTERRUPTED:network' })));
    const { bridge } = open({ recoverable_uploads: () => list });
    const panel = await screen.findByRole('region', { name: 'Téléversements à reprendre' });
    expect(within(panel).getAllByRole('listitem').map((li) => li.getAttribute('aria-label'))).toEqual(['Job of s7']);

    act(() => store().setProgress(progressFixture({ state: 'uploading' })));
    expect(screen.queryByRole('region', { name: 'Téléversements à reprendre' })).toBeNull();
    // The end of the run asks the list again.
    const asked = bridge.callsOf('recoverable_uploads').length;
    act(() => {
      store().setProgress(progressFixture({ state: 'completed' }));
      store().setFinished({ sessionId: 's1', state: 'completed', error: null });
    });
    await settle();
    expect(bridge.callsOf('recoverable_uploads').length).toBe(asked + 1);
  });

  it('the list is asked at the opening, at every new end record while no run is active, and never during a run', async () => {
    const { bridge } = open({ recoverable_uploads: () => [recoverableFixture('s5', 'paused')] });
    await settle();
    expect(bridge.callsOf('recoverable_uploads')).toHaveLength(1);
    act(() => store().setFinished({ sessionId: 's5', state: 'paused', error: null }));
    await settle();
    expect(bridge.callsOf('recoverable_uploads')).toHaveLength(2);
    act(() => store().setProgress(progressFixture({ state: 'uploading' })));
    act(() => store().setProgress(progressFixture({ state: 'waiting' })));
    act(() => store().setFinished(null));
    await settle();
    expect(bridge.callsOf('recoverable_uploads')).toHaveLength(2);
  });

  it('a failed list shows no panel and no message; only the newest answer counts', async () => {
    const answers: Deferred<unknown>[] = [];
    open({
      recoverable_uploads: () => {
        const d = deferred<unknown>();
        answers.push(d);
        return d.promise;
      },
    });
    await settle();
    act(() => store().setFinished({ sessionId: 'x', state: 'failed', error: null }));
    await settle();
    expect(answers).toHaveLength(2);
    await act(async () => answers[1].resolve([recoverableFixture('s2', 'paused')]));
    await act(async () => answers[0].resolve([recoverableFixture('old', 'paused')]));
    const panel = screen.getByRole('region', { name: 'Téléversements à reprendre' });
    expect(within(panel).getAllByRole('listitem').map((li) => li.getAttribute('aria-label'))).toEqual(['Job of s2']);

    act(() => store().setFinished(null));
    await settle();
    await act(async () => answers[2].reject('AUTH_NOT_AUTHENTICATED:bad claims'));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Téléversements à reprendre' })).toBeNull());
    expect(errorLine()).toBeNull();
  });
});
