import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { changeLanguage } from '../../i18n';
import { useAppStore } from '../../stores/app';
import { useUploadStore } from '../../stores/upload';
import { deferred, installBridge, type Deferred, type FakeBridge } from '../../test/fakeBridge';
import { progressFixture } from '../../test/uploads';
import type { ServerSessionStatus, UploadProgress } from '../../types';
import UploadRunCard from './UploadRunCard';
import { HOLD_RECHECK_MS } from './useHoldRelease';
import { SERVER_STATUS_POLL_MS } from './useServerStatus';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** The card as the screen shows it: the store's snapshot. */
function CardFromStore({ onNewUpload }: { onNewUpload: () => void }) {
  const progress = useUploadStore((s) => s.progress);
  return progress && <UploadRunCard progress={progress} onNewUpload={onNewUpload} />;
}

function show(progress: Partial<UploadProgress>, handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge({
    upload_server_status: () => null,
    upload_failed_files: () => [],
    ...handlers,
  });
  act(() => useUploadStore.getState().setProgress(progressFixture(progress)));
  const onNewUpload = vi.fn();
  const view = render(<CardFromStore onNewUpload={onNewUpload} />);
  return { bridge, view, onNewUpload };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const update = (changes: Partial<UploadProgress>) =>
  act(() => useUploadStore.getState().setProgress({ ...useUploadStore.getState().progress!, ...changes }));

const card = () => screen.getByRole('region', { name: 'École Nord' });
const buttonNames = () => within(card()).queryAllByRole('button').map((b) => b.textContent);
const button = (name: string) => within(card()).getByRole('button', { name }) as HTMLButtonElement;
const bars = () => within(card()).getAllByRole('progressbar').map((b) => Number(b.getAttribute('aria-valuenow')));

describe('by state', () => {
  it.each([
    // state, failedFiles, label, header icon, buttons
    ['uploading', 0, 'Téléversement en cours', 'spinner', ['Pause', 'Annuler']],
    ['waiting', 0, 'En attente de la connexion', 'spinner', ['Pause', 'Annuler']],
    ['paused', 0, 'En pause', null, ['Reprendre', 'Annuler']],
    ['interrupted', 0, 'Interrompu', 'warning', ['Reprendre', 'Annuler']],
    ['error', 0, 'Arrêté', 'warning', ['Reprendre', 'Annuler']],
    ['closed', 0, 'Session de téléversement fermée', 'warning', ['Envoyer le reste dans une nouvelle session', 'Abandonner']],
    ['completed', 0, 'Terminé', 'done', ['Voir dans Arvelune', 'Nouveau téléversement']],
    ['partial', 3, 'Terminé avec des échecs', 'warning', ['Réessayer les échecs', 'Voir dans Arvelune', 'Nouveau téléversement']],
    ['partial', 0, 'Terminé avec des échecs', 'warning', ['Voir dans Arvelune', 'Nouveau téléversement']],
    ['failed', 4, 'Échoué', 'warning', ['Réessayer les échecs', 'Nouveau téléversement']],
    ['failed', 0, 'Échoué', 'warning', ['Nouveau téléversement']],
    ['cancelled', 0, 'Annulé', null, ['Nouveau téléversement']],
    ['something-new', 0, 'something-new', null, ['Nouveau téléversement']],
  ] as const)('%s with %d failed: label %s, icon %s, buttons %j', (state, failedFiles, label, icon, buttons) => {
    show({ state, failedFiles });
    expect(within(card()).getByText(label)).toBeTruthy();
    const shown = card().querySelector('.animate-spin')
      ? 'spinner'
      : (card().querySelector('[data-icon]')?.getAttribute('data-icon') ?? null);
    expect(shown).toBe(icon);
    expect(buttonNames()).toEqual(buttons);
  });

  it('cancelled: the cancelled note', () => {
    show({ state: 'cancelled' });
    expect(within(card()).getByText('Téléversement annulé. Les photos déjà envoyées restent dans la séance.')).toBeTruthy();
  });

  it.each([
    ['closed', 'UPLOAD_SESSION_CLOSED:finalized', 'Cette session de téléversement n\'accepte plus de photos (elle a été finalisée sur Arvelune). Envoyez le reste dans une nouvelle session.'],
    ['interrupted', 'UPLOAD_INTERRUPTED:session_race', 'Arvelune modifiait cette séance au même moment. Attendez un instant, puis reprenez le téléversement.'],
    ['error', 'UPLOAD_STORE_ERROR:disk I/O error', 'Erreur de la base de données locale. Redémarrez l\'application, puis reprenez le téléversement.'],
  ])('%s with error %s: the error note says %s', (state, error, text) => {
    show({ state, error });
    expect(within(card()).getByText(text)).toBeTruthy();
  });

  it('an active run shows no error note', () => {
    show({ state: 'uploading', error: 'UPLOAD_INTERRUPTED:network' });
    expect(within(card()).queryByText(/interrompu/)).toBeNull();
  });
});

describe('totals and files in flight', () => {
  it.each([
    [{ uploadedBytes: 2048, totalBytes: 4096 }, 50],
    [{ uploadedBytes: 0, totalBytes: 0 }, 0],
    [{ uploadedBytes: 5000, totalBytes: 4096 }, 100],
  ])('bar of %j: %d %%', (bytes, percent) => {
    show({ state: 'completed', ...bytes });
    expect(bars()[0]).toBe(percent);
  });

  it.each([
    // state, bytesPerSec, etaSecs → bytes line
    ['uploading', 1536, 90, '2 Ko sur 4 Ko · 1,5 Ko/s · encore 2 min'],
    ['uploading', 1536, null, '2 Ko sur 4 Ko · 1,5 Ko/s'],
    ['uploading', 0, 90, '2 Ko sur 4 Ko'],
    ['waiting', 1536, 90, '2 Ko sur 4 Ko'],
    ['completed', 1536, 90, '2 Ko sur 4 Ko'],
  ] as const)('%s at %d B/s with eta %s: %s', (state, bytesPerSec, etaSecs, line) => {
    show({ state, bytesPerSec, etaSecs });
    expect(within(card()).getByTestId('run-bytes').textContent).toBe(line);
  });

  it('the files line with its failure count in red, in English too', async () => {
    show({ state: 'partial', completedFiles: 1200, totalFiles: 1234, failedFiles: 34 });
    // The text queries see the narrow no-break spaces of French grouping as plain spaces.
    expect(within(card()).getByText('1 200 / 1 234 photos')).toBeTruthy();
    expect(within(card()).getByText('34 échecs').className).toContain('text-red-600');
    await act(() => changeLanguage('en'));
    expect(within(card()).getByText('1,200 / 1,234 photos')).toBeTruthy();
    expect(within(card()).getByText('34 failures')).toBeTruthy();
  });

  it('files in flight while uploading, each with its own bar; none once the run waits', () => {
    const active = [
      { filename: 'a.jpg', sentBytes: 512, sizeBytes: 1024 },
      { filename: 'b.jpg', sentBytes: 0, sizeBytes: 2048 },
    ];
    show({ state: 'uploading', active });
    const list = within(card()).getByRole('list', { name: 'Téléversement en cours' });
    expect(within(list).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['a.jpg1 Ko', 'b.jpg2 Ko']);
    expect(bars()).toEqual([50, 50, 0]);
    update({ state: 'waiting' });
    expect(within(card()).queryByRole('list')).toBeNull();
  });
});

describe('waiting note', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  const note = () => within(card()).getByRole('status').textContent;
  const tick = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it('counts down each second to 0 and stays there; a new waiting snapshot starts again', () => {
    show({ state: 'waiting', retryInSecs: 30, error: 'UPLOAD_INTERRUPTED:network' });
    expect(note()).toBe('Connexion interrompue — nouvel essai dans 30 s. Les photos restantes sont conservées.');
    tick(999);
    expect(note()).toContain('dans 30 s');
    tick(1);
    expect(note()).toContain('dans 29 s');
    tick(28_000);
    expect(note()).toContain('dans 1 s');
    tick(5_000);
    expect(note()).toContain('dans 0 s');

    update({ retryInSecs: 60 });
    expect(note()).toContain('dans 60 s');
    tick(2_000);
    expect(note()).toContain('dans 58 s');
    // The same number in a new snapshot restarts the count too.
    update({ retryInSecs: 60 });
    expect(note()).toContain('dans 60 s');
  });

  it('a card shown again later counts from the arrival of the snapshot, not from its mount', () => {
    const { view } = show({ state: 'waiting', retryInSecs: 60 });
    tick(5_000);
    expect(note()).toContain('dans 55 s');
    view.unmount();
    tick(35_000);
    render(<CardFromStore onNewUpload={() => undefined} />);
    expect(note()).toContain('dans 20 s');
    tick(1_000);
    expect(note()).toContain('dans 19 s');
    tick(30_000);
    expect(note()).toContain('dans 0 s');
  });

  it.each([
    ['UPLOAD_INTERRUPTED:session_finalizing', 'La séance est en cours de finalisation sur Arvelune — nouvel essai dans 15 s.'],
    ['UPLOAD_INTERRUPTED:rate_limited:15', 'Arvelune demande de ralentir — nouvel essai dans 15 s.'],
    ['UPLOAD_INTERRUPTED:server_outdated', 'Arvelune se met à jour — nouvel essai dans 15 s.'],
    [null, 'Connexion interrompue — nouvel essai dans 15 s.'],
  ])('error %s: %s', (error, start) => {
    show({ state: 'waiting', retryInSecs: 15, error });
    expect(note()!.startsWith(start)).toBe(true);
  });

  it('without a wait length the note says 0', () => {
    show({ state: 'waiting', retryInSecs: null });
    expect(note()).toContain('dans 0 s');
  });
});

describe('service box', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  const box = () => within(card()).queryByTestId('server-box');
  const status = (s: string, processed = 3, total = 4): ServerSessionStatus => ({
    id: 'srv',
    status: s,
    totalAssets: total,
    processedAssets: processed,
    failedAssets: 0,
  });
  const tick = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
    });
    await settle();
  };

  it('waits for the first answer, then asks 10 s after each answer until the status is final', async () => {
    const answers = [status('PROCESSING', 1), null, status('PROCESSING', 3), status('READY_FOR_REVIEW', 4)];
    let next = 0;
    const { bridge } = show({ state: 'completed' }, { upload_server_status: () => answers[next++] });
    expect(box()!.textContent).toBe(
      "En attente du traitement sur Arvelune…Révisez ensuite les photos dans l'administration Arvelune, à la page de téléversement de la séance.",
    );
    await settle();
    expect(bridge.callsOf('upload_server_status')).toEqual([{ sessionId: 's1' }]);
    expect(box()!.firstElementChild!.textContent).toBe('Traitement en cours · 1 / 4 photos traitées');

    await tick(SERVER_STATUS_POLL_MS - 1);
    expect(bridge.callsOf('upload_server_status')).toHaveLength(1);
    await tick(1);
    // A null answer: no service session yet.
    expect(box()!.firstElementChild!.textContent).toBe('En attente du traitement sur Arvelune…');
    await tick(SERVER_STATUS_POLL_MS);
    expect(box()!.firstElementChild!.textContent).toBe('Traitement en cours · 3 / 4 photos traitées');
    await tick(SERVER_STATUS_POLL_MS);
    expect(box()!.firstElementChild!.textContent).toBe('Prêt pour la révision · 4 / 4 photos traitées');
    await tick(SERVER_STATUS_POLL_MS * 5);
    expect(bridge.callsOf('upload_server_status')).toHaveLength(4);
  });

  it('one request at a time: the next is counted from the answer; a failure changes nothing and the poll goes on', async () => {
    const answers: Deferred<ServerSessionStatus | null>[] = [];
    const { bridge } = show(
      { state: 'partial', failedFiles: 1 },
      {
        upload_server_status: () => {
          const d = deferred<ServerSessionStatus | null>();
          answers.push(d);
          return d.promise;
        },
      },
    );
    await settle();
    await tick(SERVER_STATUS_POLL_MS * 3);
    expect(answers).toHaveLength(1);
    await act(async () => answers[0].resolve(status('UPLOADING', 2)));
    await tick(SERVER_STATUS_POLL_MS);
    expect(answers).toHaveLength(2);
    await act(async () => answers[1].reject('NETWORK_ERROR'));
    expect(box()!.firstElementChild!.textContent).toBe('Réception · 2 / 4 photos traitées');
    await tick(SERVER_STATUS_POLL_MS);
    expect(answers).toHaveLength(3);
    expect(bridge.callsOf('upload_server_status').every((a) => a.sessionId === 's1')).toBe(true);
  });

  it('a status without a text shows as received and keeps the poll going', async () => {
    const { bridge } = show({ state: 'completed' }, { upload_server_status: () => status('QUARANTINED') });
    await settle();
    expect(box()!.firstElementChild!.textContent).toBe('QUARANTINED · 3 / 4 photos traitées');
    await tick(SERVER_STATUS_POLL_MS);
    expect(bridge.callsOf('upload_server_status')).toHaveLength(2);
  });

  it('is not asked outside "completed" and "partial"; a stopped poll drops its answer and asks no more', async () => {
    const answer = deferred<ServerSessionStatus | null>();
    const { bridge, view } = show({ state: 'uploading' }, { upload_server_status: () => answer.promise });
    await settle();
    expect(box()).toBeNull();
    expect(bridge.callsOf('upload_server_status')).toEqual([]);
    update({ state: 'completed' });
    await settle();
    expect(bridge.callsOf('upload_server_status')).toHaveLength(1);
    view.unmount();
    await act(async () => answer.resolve(status('PROCESSING')));
    await tick(SERVER_STATUS_POLL_MS * 3);
    expect(bridge.callsOf('upload_server_status')).toHaveLength(1);
  });
});

describe('failed files', () => {
  it('asks the failed files when the run stops with failures and words each error', async () => {
    const { bridge } = show(
      { state: 'partial', failedFiles: 3 },
      {
        upload_failed_files: () => [
          { filename: 'a.jpg', error: 'HTTP 413' },
          { filename: 'b.jpg', error: null },
          { filename: 'c.jpg', error: 'network: connection reset' },
        ],
      },
    );
    await settle();
    expect(bridge.callsOf('upload_failed_files')).toEqual([{ sessionId: 's1' }]);
    const summary = within(card()).getByText('Voir les 3 fichiers en échec');
    expect(summary.tagName).toBe('SUMMARY');
    const items = within(summary.parentElement!).getAllByRole('listitem').map((li) => li.textContent);
    expect(items).toEqual(['a.jpg — refusée par le serveur (HTTP 413)', 'b.jpg', 'c.jpg — connexion perdue']);
  });

  it('a long failed list names the first 300 files and counts the others', async () => {
    const failed = Array.from({ length: 302 }, (_, i) => ({ filename: `f${i}.jpg`, error: null }));
    show({ state: 'failed', failedFiles: 302 }, { upload_failed_files: () => failed });
    await settle();
    const summary = within(card()).getByText('Voir les 302 fichiers en échec');
    const rows = within(summary.parentElement!).getAllByRole('listitem');
    expect(rows).toHaveLength(301);
    expect(rows[299].textContent).toBe('f299.jpg');
    expect(rows[300].textContent).toBe('… et 2 autres');
    await act(() => changeLanguage('en'));
    expect(within(card()).getByText('… and 2 more')).toBeTruthy();
  });

  it('one failed file: the singular summary', async () => {
    show({ state: 'failed', failedFiles: 1 }, { upload_failed_files: () => [{ filename: 'a.jpg', error: 'asset SKIPPED' }] });
    await settle();
    expect(within(card()).getByText('Voir le fichier en échec')).toBeTruthy();
  });

  it('is not asked while the run goes on or without failures, and a failed request hides the list', async () => {
    const { bridge } = show({ state: 'uploading', failedFiles: 2 });
    await settle();
    update({ state: 'completed', failedFiles: 0 });
    await settle();
    expect(bridge.callsOf('upload_failed_files')).toEqual([]);
    bridge.handlers.upload_failed_files = () => Promise.reject('no such table: upload_files');
    update({ state: 'partial', failedFiles: 2 });
    await settle();
    expect(bridge.callsOf('upload_failed_files')).toHaveLength(1);
    expect(within(card()).queryByText(/fichiers en échec/)).toBeNull();
    expect(within(card()).getByText('2 échecs')).toBeTruthy();
  });
});

describe('actions', () => {
  it.each([
    ['uploading', 'Pause', 'pause_upload', {}],
    ['paused', 'Reprendre', 'resume_upload', { sessionId: 's1' }],
    ['error', 'Reprendre', 'resume_upload', { sessionId: 's1' }],
    ['partial', 'Réessayer les échecs', 'retry_failed_uploads', { sessionId: 's1' }],
    ['closed', 'Envoyer le reste dans une nouvelle session', 'restart_in_new_session', { sessionId: 's1' }],
  ])('%s: %s sends %s; the buttons wait for it and then for the next snapshot, and the end record is cleared on success', async (state, name, cmd, args) => {
    const answer = deferred<null>();
    act(() => useUploadStore.getState().setFinished({ sessionId: 's1', state, error: null }));
    const { bridge } = show({ state, failedFiles: 1 }, { [cmd]: () => answer.promise });
    fireEvent.click(button(name));
    expect(bridge.callsOf(cmd)).toEqual([args]);
    const others = () => within(card()).getAllByRole('button').filter((b) => b.textContent !== 'Voir dans Arvelune');
    expect(others().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(button(name));
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    await act(async () => answer.resolve(null));
    expect(useUploadStore.getState().finished).toBeNull();
    // The snapshot still shows the run as it was before the action: its buttons stay off.
    expect(others().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(button(name));
    await settle();
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    update({});
    expect(button(name).disabled).toBe(false);
  });

  it.each([
    ['a newer snapshot', () => useUploadStore.getState().setProgress(progressFixture({ state: 'uploading' }))],
    ['an end record', () => useUploadStore.getState().setFinished({ sessionId: 's1', state: 'paused', error: null })],
  ])('after Resume was answered the card waits for %s', async (_what, moveOn) => {
    const { bridge } = show({ state: 'paused' }, { resume_upload: () => null, pause_upload: () => null });
    fireEvent.click(button('Reprendre'));
    await settle();
    expect(button('Reprendre').disabled).toBe(true);
    act(moveOn);
    const next = useUploadStore.getState().progress!.state === 'uploading' ? 'Pause' : 'Reprendre';
    expect(button(next).disabled).toBe(false);
    fireEvent.click(button(next));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'resume_upload' || c.cmd === 'pause_upload')).toHaveLength(2);
  });

  it('a snapshot that arrived before the answer is not held', async () => {
    const answer = deferred<null>();
    show({ state: 'paused' }, { resume_upload: () => answer.promise });
    fireEvent.click(button('Reprendre'));
    act(() => useUploadStore.getState().setProgress(progressFixture({ state: 'completed' })));
    await act(async () => answer.resolve(null));
    expect(button('Nouveau téléversement').disabled).toBe(false);
  });

  it('an action error belongs to the state it was pressed in: it goes when the run moves on', async () => {
    show({ state: 'paused' }, { resume_upload: () => Promise.reject('UPLOAD_ALREADY_RUNNING') });
    fireEvent.click(button('Reprendre'));
    await settle();
    const text = 'Un téléversement est déjà en cours.';
    expect(within(card()).getByText(text)).toBeTruthy();
    // A snapshot of the same state keeps it.
    update({ completedFiles: 3 });
    expect(within(card()).getByText(text)).toBeTruthy();
    update({ state: 'uploading' });
    expect(within(card()).queryByText(text)).toBeNull();
    update({ state: 'paused' });
    expect(within(card()).queryByText(text)).toBeNull();
  });

  it('an action error that arrives after the run moved on is shown against the state of its arrival', async () => {
    const answer = deferred<null>();
    show({ state: 'uploading' }, { pause_upload: () => answer.promise });
    fireEvent.click(button('Pause'));
    update({ state: 'waiting' });
    await act(async () => answer.reject('UPDATE_INSTALLING'));
    const text = "Une mise à jour de l'application s'installe : Arvelune Desktop redémarre dans un instant. Réessayez ensuite.";
    expect(within(card()).getByText(text)).toBeTruthy();
    update({ state: 'uploading' });
    expect(within(card()).queryByText(text)).toBeNull();
  });

  it('an action error goes when another session is shown', async () => {
    show({ state: 'closed' }, { restart_in_new_session: () => Promise.reject('UPLOAD_ALREADY_RUNNING') });
    fireEvent.click(button('Envoyer le reste dans une nouvelle session'));
    await settle();
    expect(within(card()).getByText('Un téléversement est déjà en cours.')).toBeTruthy();
    update({ sessionId: 's2' });
    expect(within(card()).queryByText('Un téléversement est déjà en cours.')).toBeNull();
  });

  it.each([
    { name: 'Reprendre', state: 'paused', command: 'resume_upload', failure: 'UPLOAD_ALREADY_RUNNING', text: 'Un téléversement est déjà en cours.' },
    { name: 'Voir dans Arvelune', state: 'completed', command: 'open_upload_in_admin', failure: 'UPLOAD_OPEN_BROWSER:xdg-open not found', text: 'UPLOAD_OPEN_BROWSER:xdg-open not found' },
  ])('$name failing after another session came to the card shows nothing on that session', async ({ name, state, command, failure, text }) => {
    const answer = deferred<null>();
    show({ state }, { [command]: () => answer.promise });
    fireEvent.click(button(name));
    // Session s2, resumed from the unfinished uploads, is shown before the answer comes.
    act(() => useUploadStore.getState().setProgress(progressFixture({ sessionId: 's2', state: 'uploading' })));
    await act(async () => answer.reject(failure));
    expect(within(card()).queryByText(text)).toBeNull();
  });

  it.each([
    ['UPLOAD_NOT_RESUMABLE:completed', 'UPLOAD_NOT_RESUMABLE:completed'],
    ['UPDATE_INSTALLING', "Une mise à jour de l'application s'installe : Arvelune Desktop redémarre dans un instant. Réessayez ensuite."],
    ['UPLOAD_ALREADY_RUNNING', 'Un téléversement est déjà en cours.'],
  ])('a failure %s is shown as %s; the snapshot and the end record stay', async (failure, text) => {
    const finished = { sessionId: 's1', state: 'paused', error: null };
    act(() => useUploadStore.getState().setFinished(finished));
    show({ state: 'paused' }, { resume_upload: () => Promise.reject(failure) });
    fireEvent.click(button('Reprendre'));
    await settle();
    expect(within(card()).getByText(text).className).toContain('text-red-600');
    expect(useUploadStore.getState().finished).toBe(finished);
    expect(useUploadStore.getState().progress!.state).toBe('paused');
    expect(button('Reprendre').disabled).toBe(false);
  });

  it('an expired sign-in on Resume signs the user out', async () => {
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    show({ state: 'interrupted' }, { resume_upload: () => Promise.reject('AUTH_SESSION_EXPIRED') });
    fireEvent.click(button('Reprendre'));
    await settle();
    expect(useAppStore.getState().auth.sessionExpired).toBe(true);
  });

  it('View in Arvelune opens the job, is never disabled, keeps an earlier error and shows its own failure', async () => {
    const resume = deferred<null>();
    const { bridge } = show(
      { state: 'partial', failedFiles: 1 },
      {
        retry_failed_uploads: () => resume.promise,
        open_upload_in_admin: () => Promise.reject('UPLOAD_OPEN_BROWSER:xdg-open not found'),
      },
    );
    fireEvent.click(button('Réessayer les échecs'));
    expect(button('Voir dans Arvelune').disabled).toBe(false);
    await act(async () => resume.reject('UPLOAD_NOTHING_TO_RETRY'));
    expect(within(card()).getByText('UPLOAD_NOTHING_TO_RETRY')).toBeTruthy();
    fireEvent.click(button('Voir dans Arvelune'));
    await settle();
    expect(bridge.callsOf('open_upload_in_admin')).toEqual([{ jobId: 'j1' }]);
    expect(within(card()).getByText('UPLOAD_OPEN_BROWSER:xdg-open not found')).toBeTruthy();
  });

  it('New upload calls the screen back', () => {
    const { onNewUpload } = show({ state: 'completed' });
    fireEvent.click(button('Nouveau téléversement'));
    expect(onNewUpload).toHaveBeenCalledTimes(1);
  });
});

describe('buttons held after an answered action', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  const tick = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
    });
    await settle();
  };
  const confirmed = { 'plugin:dialog|confirm': () => true };
  interface HeldCase {
    what: string;
    state: string;
    press: string;
    handlers: FakeBridge['handlers'];
    /** What the card shows once the answer is taken; null when the snapshot goes. */
    after: { state: string; buttons: string[] } | null;
  }

  it.each<HeldCase>([
    {
      what: 'Pause with nothing running, asked: a paused run',
      state: 'uploading',
      press: 'Pause',
      handlers: { pause_upload: () => null, current_upload: () => progressFixture({ state: 'paused' }) },
      after: { state: 'paused', buttons: ['Reprendre', 'Annuler'] },
    },
    {
      what: 'Cancel on a stale snapshot, asked: no run',
      state: 'uploading',
      press: 'Annuler',
      handlers: { ...confirmed, cancel_upload: () => null, current_upload: () => null },
      after: null,
    },
    {
      what: 'Resume, asked: no run',
      state: 'paused',
      press: 'Reprendre',
      handlers: { resume_upload: () => null, current_upload: () => null },
      after: { state: 'paused', buttons: ['Reprendre', 'Annuler'] },
    },
    {
      what: 'Pause, the question fails',
      state: 'uploading',
      press: 'Pause',
      handlers: { pause_upload: () => null, current_upload: () => Promise.reject('UPLOAD_STATE_LOCK') },
      after: { state: 'uploading', buttons: ['Pause', 'Annuler'] },
    },
  ])('$what: the card asks the current upload once, then its buttons come back', async ({ state, press, handlers, after }) => {
    const { bridge } = show({ state }, handlers);
    fireEvent.click(button(press));
    await settle();
    expect(useUploadStore.getState().actedOn).not.toBeNull();
    expect(button(press).disabled).toBe(true);
    await tick(HOLD_RECHECK_MS - 1);
    expect(bridge.callsOf('current_upload')).toEqual([]);
    expect(button(press).disabled).toBe(true);
    await tick(1);
    expect(bridge.callsOf('current_upload')).toEqual([{}]);
    expect(useUploadStore.getState().actedOn).toBeNull();
    if (after === null) {
      expect(useUploadStore.getState().progress).toBeNull();
    } else {
      expect(useUploadStore.getState().progress!.state).toBe(after.state);
      expect(buttonNames()).toEqual(after.buttons);
      expect(within(card()).getAllByRole('button').every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
    }
    await tick(HOLD_RECHECK_MS * 5);
    expect(bridge.callsOf('current_upload')).toHaveLength(1);
  });

  it('a newer snapshot before the wait ends: nothing is asked', async () => {
    const { bridge } = show({ state: 'paused' }, { resume_upload: () => null, current_upload: () => null });
    fireEvent.click(button('Reprendre'));
    await settle();
    await tick(HOLD_RECHECK_MS - 1);
    update({ state: 'uploading' });
    await tick(HOLD_RECHECK_MS * 5);
    expect(bridge.callsOf('current_upload')).toEqual([]);
    expect(button('Pause').disabled).toBe(false);
  });

  it('a snapshot that arrives while the question runs wins over its answer', async () => {
    const answer = deferred<UploadProgress | null>();
    show({ state: 'uploading' }, { pause_upload: () => null, current_upload: () => answer.promise });
    fireEvent.click(button('Pause'));
    await settle();
    await tick(HOLD_RECHECK_MS);
    update({ state: 'waiting' });
    const newer = useUploadStore.getState().progress;
    await act(async () => answer.resolve(null));
    expect(useUploadStore.getState().progress).toBe(newer);
    expect(button('Pause').disabled).toBe(false);
  });
});

describe('cancel and abandon', () => {
  function withDialog(answer: boolean | Deferred<boolean>) {
    return {
      'plugin:dialog|confirm': () => (typeof answer === 'boolean' ? answer : answer.promise),
      cancel_upload: () => null,
    };
  }

  it('declined: nothing is sent', async () => {
    const { bridge } = show({ state: 'paused' }, withDialog(false));
    fireEvent.click(button('Annuler'));
    await settle();
    expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([
      { message: 'Arrêter ce téléversement? Les photos déjà envoyées restent dans la séance.' },
    ]);
    expect(bridge.callsOf('cancel_upload')).toEqual([]);
  });

  it.each(['paused', 'interrupted', 'closed'])(
    'a %s run turns to cancelled at once, since no event will come',
    async (state) => {
      const { bridge } = show(
        { state, error: 'UPLOAD_INTERRUPTED:network', retryInSecs: 5, active: [{ filename: 'a.jpg', sentBytes: 1, sizeBytes: 2 }] },
        withDialog(true),
      );
      fireEvent.click(button(state === 'closed' ? 'Abandonner' : 'Annuler'));
      await settle();
      expect(bridge.callsOf('cancel_upload')).toEqual([{ sessionId: 's1' }]);
      expect(useUploadStore.getState().progress).toMatchObject({ state: 'cancelled', error: null, active: [], retryInSecs: null, completedFiles: 2 });
      expect(buttonNames()).toEqual(['Nouveau téléversement']);
      expect(within(card()).getByText('Téléversement annulé. Les photos déjà envoyées restent dans la séance.')).toBeTruthy();
    },
  );

  it('an uploading run stays as it is until its own final snapshot', async () => {
    const { bridge } = show({ state: 'uploading' }, withDialog(true));
    const before = useUploadStore.getState().progress;
    fireEvent.click(button('Annuler'));
    await settle();
    expect(bridge.callsOf('cancel_upload')).toEqual([{ sessionId: 's1' }]);
    expect(useUploadStore.getState().progress).toBe(before);
  });

  it('a doubled click asks once and sends once', async () => {
    const dialog = deferred<boolean>();
    const { bridge } = show({ state: 'paused' }, withDialog(dialog));
    fireEvent.click(button('Annuler'));
    fireEvent.click(button('Annuler'));
    fireEvent.click(button('Reprendre'));
    await settle();
    await act(async () => dialog.resolve(true));
    await settle();
    expect(bridge.callsOf('plugin:dialog|confirm')).toHaveLength(1);
    expect(bridge.callsOf('cancel_upload')).toHaveLength(1);
    expect(bridge.callsOf('resume_upload')).toEqual([]);
  });

  it('a failed cancel keeps the snapshot and shows the error', async () => {
    const { bridge } = show({ state: 'paused' }, { ...withDialog(true), cancel_upload: () => Promise.reject('UPLOAD_NOT_FOUND') });
    fireEvent.click(button('Annuler'));
    await settle();
    expect(bridge.callsOf('cancel_upload')).toHaveLength(1);
    expect(useUploadStore.getState().progress!.state).toBe('paused');
    expect(within(card()).getByText('UPLOAD_NOT_FOUND')).toBeTruthy();
  });
});
