import type { AppSettings } from '../types';

/** Stored settings as `get_settings` answers them, in the given language. */
export function settingsFixture(language = 'fr'): AppSettings {
  return {
    downloadFolder: '/d',
    maxConcurrent: 4,
    autoSyncEnabled: false,
    syncIntervalMinutes: 15,
    hotFolderEnabled: false,
    hotFolderPath: '',
    flatDownloadMode: false,
    language,
    uploadConcurrency: 8,
  };
}
