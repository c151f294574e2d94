import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { changeLanguage } from '../../i18n';
import { deferred, installBridge, type Deferred, type FakeBridge } from '../../test/fakeBridge';
import { recoverableFixture as entry } from '../../test/uploads';
import type { RecoverableUpload } from '../../types';
import RecoverableUploadsPanel from './RecoverableUploadsPanel';

afterEach(() => vi.restoreAllMocks());

function show(uploads: RecoverableUpload[], handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge(handlers);
  const onChanged = vi.fn();
  const view = render(<RecoverableUploadsPanel uploads={uploads} onChanged={onChanged} />);
  return { bridge, onChanged, view };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const panel = () => screen.getByRole('region', { name: 'Téléversements à reprendre' });
const rows = () => within(panel()).getAllByRole('listitem');
const row = (jobName: string) => within(panel()).getByRole('listitem', { name: jobName });
const buttonsOf = (li: HTMLElement) => within(li).getAllByRole('button') as HTMLButtonElement[];

describe('entries', () => {
  it('an empty list renders nothing at all', () => {
    const { view } = show([]);
    expect(view.container.innerHTML).toBe('');
  });

  it.each([
    // status, counts → count line, closed hint, primary button
    ['closed', { total: 10, pending: 4, failed: 2 }, '6 photos restantes sur 10 · Session de téléversement fermée', true, 'Envoyer le reste dans une nouvelle session'],
    ['interrupted', { total: 10, pending: 0, failed: 2 }, '2 photos en échec sur 10 · Interrompu', false, 'Réessayer les échecs'],
    ['paused', { total: 10, pending: 0, failed: 0 }, '0 photo restante sur 10 · En pause', false, 'Reprendre'],
    ['partial', { total: 3, pending: 1, failed: 1 }, '1 photo restante sur 3 · Terminé avec des échecs', false, 'Reprendre'],
    ['archived', { total: 2, pending: 2, failed: 0 }, '2 photos restantes sur 2 · archived', false, 'Reprendre'],
  ] as const)('%s with %j: %s', (status, counts, line, hint, primary) => {
    show([entry('s1', status, counts)]);
    const li = row('Job of s1');
    expect(li.textContent).toContain(line);
    expect(within(li).queryByText('La session de téléversement a été fermée sur Arvelune : le reste doit partir dans une nouvelle session.') !== null).toBe(hint);
    expect(buttonsOf(li).map((b) => b.textContent)).toEqual([primary, 'Abandonner']);
  });

  it.each([
    [5, null],
    [6, "Voir l'autre téléversement"],
    [8, 'Voir les 3 autres téléversements'],
  ])('%d entries: the first 5 and the toggle %s', (count, toggle) => {
    show(Array.from({ length: count }, (_, i) => entry(`s${i}`, 'paused')));
    expect(rows()).toHaveLength(5);
    const button = toggle === null ? null : within(panel()).getByRole('button', { name: toggle });
    expect(within(panel()).queryByRole('button', { name: /^Voir l|Réduire/ })).toBe(button);
    if (button) {
      fireEvent.click(button);
      expect(rows()).toHaveLength(count);
      fireEvent.click(within(panel()).getByRole('button', { name: 'Réduire' }));
      expect(rows()).toHaveLength(5);
    }
  });

  it('follows the language', async () => {
    show([entry('s1', 'closed', { total: 10, pending: 1, failed: 0 })]);
    await act(() => changeLanguage('en'));
    const english = screen.getByRole('region', { name: 'Uploads to resume' });
    expect(within(english).getByRole('listitem').textContent).toContain('1 photo left of 10 · Upload session closed');
    expect(within(english).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Send the rest in a new session',
      'Abandon',
    ]);
  });
});

describe('actions', () => {
  it.each([
    ['paused', { pending: 3, failed: 0 }, 'resume_upload'],
    ['failed', { pending: 0, failed: 3 }, 'retry_failed_uploads'],
    ['closed', { pending: 0, failed: 3 }, 'restart_in_new_session'],
  ] as const)('%s: the primary button sends %s; every panel button waits; the list is asked again', async (status, counts, cmd) => {
    const answer = deferred<null>();
    const others = ['s2', 's3', 's4', 's5', 's6'].map((id) => entry(id, 'paused'));
    const { bridge, onChanged } = show([entry('s1', status, counts), ...others], { [cmd]: () => answer.promise });
    fireEvent.click(buttonsOf(row('Job of s1'))[0]);
    expect(bridge.callsOf(cmd)).toEqual([{ sessionId: 's1' }]);
    // The show-all toggle included.
    expect(within(panel()).getAllByRole('button')).toHaveLength(11);
    expect(within(panel()).getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(onChanged).not.toHaveBeenCalled();
    await act(async () => answer.resolve(null));
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(within(panel()).getAllByRole('button').some((b) => (b as HTMLButtonElement).disabled)).toBe(false);
  });

  it('a failure is worded under the list, and the list is asked again all the same', async () => {
    const { onChanged } = show([entry('s1', 'paused')], { resume_upload: () => Promise.reject('UPLOAD_NOT_RESUMABLE:uploading') });
    fireEvent.click(buttonsOf(row('Job of s1'))[0]);
    await settle();
    expect(within(panel()).getByText('UPLOAD_NOT_RESUMABLE:uploading').className).toContain('text-red-600');
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('the next action clears the earlier error', async () => {
    const { bridge } = show([entry('s1', 'paused')], { resume_upload: () => Promise.reject('UPLOAD_OTHER_ORG') });
    fireEvent.click(buttonsOf(row('Job of s1'))[0]);
    await settle();
    expect(within(panel()).getByText('Ce téléversement appartient à un autre compte Arvelune. Reconnectez-vous avec ce compte pour le reprendre.')).toBeTruthy();
    bridge.handlers.resume_upload = () => null;
    fireEvent.click(buttonsOf(row('Job of s1'))[0]);
    await settle();
    expect(within(panel()).queryByText(/autre compte/)).toBeNull();
  });

  describe('Abandon', () => {
    function withDialog(answers: Deferred<boolean>[]) {
      return {
        'plugin:dialog|confirm': () => {
          const d = deferred<boolean>();
          answers.push(d);
          return d.promise;
        },
        cancel_upload: () => null,
      };
    }

    it('asks first; declined, nothing is sent and the list is not asked again', async () => {
      const dialogs: Deferred<boolean>[] = [];
      const { bridge, onChanged } = show([entry('s1', 'interrupted')], withDialog(dialogs));
      fireEvent.click(within(row('Job of s1')).getByRole('button', { name: 'Abandonner' }));
      await settle();
      expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([
        { message: 'Abandonner ce téléversement? Les photos déjà envoyées restent dans la séance.' },
      ]);
      await act(async () => dialogs[0].resolve(false));
      expect(bridge.callsOf('cancel_upload')).toEqual([]);
      expect(onChanged).not.toHaveBeenCalled();
    });

    it('confirmed: cancels the session and asks the list again', async () => {
      const dialogs: Deferred<boolean>[] = [];
      const { bridge, onChanged } = show([entry('s1', 'interrupted'), entry('s2', 'closed')], withDialog(dialogs));
      fireEvent.click(within(row('Job of s2')).getByRole('button', { name: 'Abandonner' }));
      await settle();
      await act(async () => dialogs[0].resolve(true));
      await settle();
      expect(bridge.callsOf('cancel_upload')).toEqual([{ sessionId: 's2' }]);
      expect(onChanged).toHaveBeenCalledTimes(1);
    });

    it('while its question is open no other panel action is taken', async () => {
      const dialogs: Deferred<boolean>[] = [];
      const { bridge } = show([entry('s1', 'paused'), entry('s2', 'paused')], { ...withDialog(dialogs), resume_upload: () => null });
      fireEvent.click(within(row('Job of s1')).getByRole('button', { name: 'Abandonner' }));
      fireEvent.click(within(row('Job of s1')).getByRole('button', { name: 'Abandonner' }));
      fireEvent.click(within(row('Job of s2')).getByRole('button', { name: 'Reprendre' }));
      await settle();
      await act(async () => dialogs[0].resolve(true));
      await settle();
      expect(dialogs).toHaveLength(1);
      expect(bridge.callsOf('cancel_upload')).toEqual([{ sessionId: 's1' }]);
      expect(bridge.callsOf('resume_upload')).toEqual([]);
    });
  });
});
