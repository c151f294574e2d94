import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { currentLanguage } from '../i18n';
import { useAppStore } from '../stores/app';
import { deferred, installBridge, type FakeBridge } from '../test/fakeBridge';
import { settingsFixture } from '../test/fixtures';
import type { AppSettings } from '../types';
import SettingsScreen, { defaultSettings } from './SettingsScreen';

const SIGNED_IN = { isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null, sessionExpired: false };

beforeEach(() => useAppStore.getState().setAuth(SIGNED_IN));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function open(stored: AppSettings | { fail: unknown } = settingsFixture(), handlers: FakeBridge['handlers'] = {}) {
  const bridge = installBridge({
    get_settings: () => {
      if ('fail' in stored) throw stored.fail;
      return stored;
    },
    save_settings: () => null,
    pick_folder: () => null,
    logout: () => null,
    'plugin:dialog|confirm': () => true,
    ...handlers,
  });
  const view = render(<SettingsScreen />);
  return { bridge, view, saves: () => bridge.callsOf('save_settings').map((a) => a.settings as AppSettings) };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const saveButton = () => screen.getByRole('button', { name: /Sauvegarder|Paramètres sauvegardés|Settings saved/ }) as HTMLButtonElement;
const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const list = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const FLAT = 'Tout dans un seul dossier';
const HOT = 'Dossier automatique (hot folder)';

describe('load', () => {
  it('shows the stored settings; Save waits for them', async () => {
    const answer = deferred<AppSettings>();
    open(settingsFixture(), { get_settings: () => answer.promise });
    expect(field('Dossier de téléchargement').value).toBe('');
    expect(saveButton().disabled).toBe(true);
    await act(async () =>
      answer.resolve({ ...settingsFixture(), downloadFolder: 'C:\\Lots', maxConcurrent: 6, uploadConcurrency: 24 }),
    );
    expect(field('Dossier de téléchargement').value).toBe('C:\\Lots');
    expect(list('Téléchargements simultanés').value).toBe('6');
    expect(list('Téléversements simultanés').value).toBe('24');
    expect(box('Synchronisation automatique').checked).toBe(false);
    expect(saveButton().disabled).toBe(false);
    expect(saveButton().textContent).toBe('Sauvegarder');
  });

  it('a failed load keeps the defaults, says so, and never lets them overwrite the stored settings', async () => {
    const { saves } = open({ fail: 'Failed to load settings: database is locked' });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('Failed to load settings: database is locked');
    expect(alert.textContent).toContain("Les paramètres n'ont pas pu être lus");
    expect(box('Synchronisation automatique').checked).toBe(defaultSettings.autoSyncEnabled);
    expect(list('Intervalle de synchronisation (minutes)').value).toBe('15');
    expect(list('Langue').value).toBe('fr');
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(saveButton());
    await settle();
    expect(saves()).toEqual([]);
  });

  it('offers exactly the listed choices', async () => {
    open();
    await settle();
    const options = (name: string) => [...list(name).options].map((o) => [o.value, o.textContent]);
    expect(options('Téléchargements simultanés').map((o) => o[0])).toEqual(['1', '2', '4', '6', '8']);
    expect(options('Téléversements simultanés').map((o) => o[0])).toEqual(['1', '2', '4', '8', '12', '16', '24', '32']);
    fireEvent.click(box('Synchronisation automatique'));
    expect(options('Intervalle de synchronisation (minutes)')).toEqual([
      ['5', '5 min'],
      ['10', '10 min'],
      ['15', '15 min'],
      ['30', '30 min'],
      ['60', '60 min'],
    ]);
    expect(options('Langue')).toEqual([
      ['fr', 'Français'],
      ['en', 'English'],
    ]);
  });
});

describe('save', () => {
  it('sends the whole form as edited, numbers as integers', async () => {
    const { saves } = open();
    await settle();
    fireEvent.change(list('Téléchargements simultanés'), { target: { value: '8' } });
    fireEvent.change(list('Téléversements simultanés'), { target: { value: '32' } });
    fireEvent.click(box('Synchronisation automatique'));
    fireEvent.change(list('Intervalle de synchronisation (minutes)'), { target: { value: '60' } });
    fireEvent.click(box(FLAT));
    fireEvent.click(saveButton());
    await settle();
    expect(saves()).toEqual([
      {
        ...settingsFixture(),
        maxConcurrent: 8,
        uploadConcurrency: 32,
        autoSyncEnabled: true,
        syncIntervalMinutes: 60,
        flatDownloadMode: true,
      },
    ]);
  });

  it('a hot folder without a path and an empty download folder are saved unchanged', async () => {
    const { saves } = open({ ...settingsFixture(), downloadFolder: '' });
    await settle();
    fireEvent.click(box(HOT));
    fireEvent.click(saveButton());
    await settle();
    expect(saves()).toEqual([{ ...settingsFixture(), downloadFolder: '', hotFolderEnabled: true, hotFolderPath: '' }]);
  });

  it('saving: spinner and disabled; saved: check mark and note for 2 s', async () => {
    vi.useFakeTimers();
    const answer = deferred<null>();
    open(settingsFixture(), { save_settings: () => answer.promise });
    await settle();
    fireEvent.click(saveButton());
    expect(saveButton().disabled).toBe(true);
    expect(saveButton().querySelector('.animate-spin')).not.toBeNull();
    await act(async () => answer.resolve(null));
    await settle();
    expect(saveButton().textContent).toBe('Paramètres sauvegardés');
    expect(saveButton().querySelector('.lucide-check')).not.toBeNull();
    expect(saveButton().disabled).toBe(false);
    act(() => vi.advanceTimersByTime(1999));
    expect(saveButton().textContent).toBe('Paramètres sauvegardés');
    act(() => vi.advanceTimersByTime(1));
    expect(saveButton().textContent).toBe('Sauvegarder');
    expect(saveButton().querySelector('svg')).toBeNull();
  });

  it('a second save within 2 s: the note ends 2 s after the first', async () => {
    vi.useFakeTimers();
    const { saves } = open();
    await settle();
    fireEvent.click(saveButton());
    await settle();
    act(() => vi.advanceTimersByTime(1500));
    fireEvent.click(saveButton());
    await settle();
    expect(saves()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(500));
    expect(saveButton().textContent).toBe('Sauvegarder');
    act(() => vi.advanceTimersByTime(1500));
    expect(saveButton().textContent).toBe('Sauvegarder');
  });

  it.each([
    ['flat_download_mode and hot_folder_enabled are mutually exclusive'],
    ['Failed to save settings: disk full'],
  ])('a failed save shows "%s", switches nothing and keeps the form', async (failure) => {
    open(settingsFixture('fr'), {
      save_settings: () => {
        throw failure;
      },
    });
    await settle();
    fireEvent.change(list('Langue'), { target: { value: 'en' } });
    fireEvent.click(saveButton());
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe(`Les paramètres n'ont pas été sauvegardés.${failure}`);
    expect(currentLanguage()).toBe('fr');
    expect(list('Langue').value).toBe('en');
    expect(saveButton().textContent).toBe('Sauvegarder');
    expect(saveButton().disabled).toBe(false);
  });

  it('the failure goes when the next save starts', async () => {
    let fail = true;
    open(settingsFixture(), {
      save_settings: () => {
        if (fail) throw 'Failed to save settings: disk full';
        return null;
      },
    });
    await settle();
    fireEvent.click(saveButton());
    await screen.findByRole('alert');
    fail = false;
    fireEvent.click(saveButton());
    expect(screen.queryByRole('alert')).toBeNull();
    await waitFor(() => expect(saveButton().textContent).toBe('Paramètres sauvegardés'));
  });
});

describe('language', () => {
  it('choosing another language changes no text until the save succeeds', async () => {
    const answer = deferred<null>();
    open(settingsFixture('fr'), { save_settings: () => answer.promise });
    await settle();
    fireEvent.change(list('Langue'), { target: { value: 'en' } });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Paramètres');
    fireEvent.click(saveButton());
    await settle();
    expect(currentLanguage()).toBe('fr');
    await act(async () => answer.resolve(null));
    await settle();
    expect(currentLanguage()).toBe('en');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Settings');
    expect(saveButton().textContent).toBe('Settings saved');
  });

  it('a stored language that differs from the interface is applied by a save even untouched', async () => {
    open(settingsFixture('en'));
    await settle();
    expect(currentLanguage()).toBe('fr');
    fireEvent.click(saveButton());
    await waitFor(() => expect(currentLanguage()).toBe('en'));
  });

  it('the save button reads "Sauvegarder" in English too', async () => {
    vi.useFakeTimers();
    open(settingsFixture('en'));
    await settle();
    fireEvent.click(saveButton());
    await settle();
    expect(currentLanguage()).toBe('en');
    expect(saveButton().textContent).toBe('Settings saved');
    act(() => vi.advanceTimersByTime(2000));
    expect(saveButton().textContent).toBe('Sauvegarder');
  });
});

describe('folder modes', () => {
  it.each([
    { stored: { hotFolderEnabled: true }, flatDisabled: true, hotDisabled: false, notes: ['Incompatible avec le dossier automatique (hot folder).'] },
    { stored: { flatDownloadMode: true }, flatDisabled: false, hotDisabled: true, notes: ['Incompatible avec le mode « Tout dans un seul dossier ».'] },
    { stored: {}, flatDisabled: false, hotDisabled: false, notes: [] },
    // Stored with both on (not through this screen): either can still be switched off.
    {
      stored: { hotFolderEnabled: true, flatDownloadMode: true },
      flatDisabled: false,
      hotDisabled: false,
      notes: ['Incompatible avec le dossier automatique (hot folder).', 'Incompatible avec le mode « Tout dans un seul dossier ».'],
    },
  ])('stored $stored', async ({ stored, flatDisabled, hotDisabled, notes }) => {
    open({ ...settingsFixture(), ...stored });
    await settle();
    expect(box(FLAT).disabled).toBe(flatDisabled);
    expect(box(HOT).disabled).toBe(hotDisabled);
    expect(screen.queryAllByText(/^Incompatible/).map((n) => n.textContent)).toEqual(notes);
  });

  it('turning one mode on locks the other with its tooltip, turning it off frees it', async () => {
    open();
    await settle();
    fireEvent.click(box(HOT));
    expect(box(FLAT).disabled).toBe(true);
    expect(box(FLAT).title).toBe('Incompatible avec le dossier automatique (hot folder).');
    expect(screen.getByText(FLAT).className).toContain('text-gray-400');
    expect(field(HOT)).toBeTruthy();
    fireEvent.click(box(HOT));
    expect(box(FLAT).disabled).toBe(false);
    expect(screen.queryByRole('textbox', { name: HOT })).toBeNull();
    fireEvent.click(box(FLAT));
    expect(box(HOT).disabled).toBe(true);
    expect(box(HOT).title).toBe('Incompatible avec le mode « Tout dans un seul dossier ».');
  });
});

describe('folder picker', () => {
  it.each([
    ['a path replaces the field', () => '/new/place', '/new/place'],
    ['a cancel keeps it', () => null, '/d'],
    ['an empty answer keeps it', () => '', '/d'],
    [
      'a failure keeps it',
      () => {
        throw 'Folder picker dialog was cancelled';
      },
      '/d',
    ],
  ])('%s', async (_name, answer, expected) => {
    const { bridge } = open(settingsFixture(), { pick_folder: answer });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Dossier de téléchargement' }));
    await settle();
    expect(bridge.callsOf('pick_folder')).toEqual([{}]);
    expect(field('Dossier de téléchargement').value).toBe(expected);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the hot folder button picks into the hot folder path', async () => {
    const { saves } = open({ ...settingsFixture(), hotFolderEnabled: true }, { pick_folder: () => '/hot' });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: HOT }));
    await settle();
    expect(field(HOT).value).toBe('/hot');
    expect(field('Dossier de téléchargement').value).toBe('/d');
    fireEvent.click(saveButton());
    await settle();
    expect(saves()[0]).toMatchObject({ hotFolderPath: '/hot', downloadFolder: '/d' });
  });
});

describe('sign out', () => {
  it.each([
    { confirmed: false, logoutFails: false, signedIn: true, logouts: 0 },
    { confirmed: true, logoutFails: false, signedIn: false, logouts: 1 },
    { confirmed: true, logoutFails: true, signedIn: true, logouts: 1 },
  ])('confirmed $confirmed, logout fails $logoutFails: signed in $signedIn', async ({ confirmed, logoutFails, signedIn, logouts }) => {
    const { bridge } = open(settingsFixture(), {
      'plugin:dialog|confirm': () => confirmed,
      logout: () => {
        if (logoutFails) throw 'Failed to clear credentials: access denied';
        return null;
      },
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Se déconnecter' }));
    await settle();
    expect(bridge.callsOf('plugin:dialog|confirm')).toEqual([{ message: 'Êtes-vous sûr de vouloir vous déconnecter ?' }]);
    expect(bridge.callsOf('logout')).toHaveLength(logouts);
    expect(useAppStore.getState().auth.isAuthenticated).toBe(signedIn);
    if (!signedIn) expect(useAppStore.getState().auth.sessionExpired ?? false).toBe(false);
  });
});
