import { describe, expect, it } from 'vitest';
import { installBridge } from '../test/fakeBridge';
import { settingsFixture } from '../test/fixtures';
import { useAppStore } from '../stores/app';
import * as api from './commands';

const filters = { q: 'x', dateFrom: null, dateTo: null, jobId: null, status: null, delivery: null };
const settings = settingsFixture();

// wrapper call, command, exact argument record, passes withAuthRecovery
const table: [string, () => Promise<unknown>, string, Record<string, unknown>, boolean][] = [
  ['startLogin', () => api.startLogin(), 'start_login', {}, false],
  ['logout', () => api.logout(), 'logout', {}, false],
  ['getAuthState', () => api.getAuthState(), 'get_auth_state', {}, false],
  ['fetchBatchList', () => api.fetchBatchList(null, filters), 'fetch_batch_list', { cursor: null, filters }, true],
  ['updateBatchStatus', () => api.updateBatchStatus('b1', 'FULFILLED'), 'update_batch_status', { batchId: 'b1', status: 'FULFILLED' }, true],
  ['startDownload', () => api.startDownload('b1'), 'start_download', { batchId: 'b1' }, true],
  ['cancelDownload', () => api.cancelDownload('b1'), 'cancel_download', { batchId: 'b1' }, false],
  ['getSettings', () => api.getSettings(), 'get_settings', {}, false],
  ['saveSettings', () => api.saveSettings(settings), 'save_settings', { settings }, false],
  ['pickFolder', () => api.pickFolder(), 'pick_folder', {}, false],
  ['listDownloadHistory default', () => api.listDownloadHistory(), 'list_download_history', { limit: 100, offset: 0 }, false],
  ['listDownloadHistory', () => api.listDownloadHistory(20, 40), 'list_download_history', { limit: 20, offset: 40 }, false],
  ['openHistoryFolder', () => api.openHistoryFolder('h1'), 'open_history_folder', { historyId: 'h1' }, false],
  ['listUploadJobs', () => api.listUploadJobs(), 'list_upload_jobs', {}, true],
  ['scanUploadPaths', () => api.scanUploadPaths(['/a']), 'scan_upload_paths', { paths: ['/a'] }, false],
  ['startUpload', () => api.startUpload('j1', 'Job', ['/a']), 'start_upload', { jobId: 'j1', jobName: 'Job', paths: ['/a'] }, true],
  ['pauseUpload', () => api.pauseUpload(), 'pause_upload', {}, false],
  ['resumeUpload', () => api.resumeUpload('s1'), 'resume_upload', { sessionId: 's1' }, true],
  ['cancelUpload', () => api.cancelUpload('s1'), 'cancel_upload', { sessionId: 's1' }, false],
  ['recoverableUploads', () => api.recoverableUploads(), 'recoverable_uploads', {}, true],
  ['restartInNewSession', () => api.restartInNewSession('s1'), 'restart_in_new_session', { sessionId: 's1' }, true],
  ['retryFailedUploads', () => api.retryFailedUploads('s1'), 'retry_failed_uploads', { sessionId: 's1' }, true],
  ['uploadFailedFiles', () => api.uploadFailedFiles('s1'), 'upload_failed_files', { sessionId: 's1' }, false],
  ['currentUpload', () => api.currentUpload(), 'current_upload', {}, false],
  ['uploadServerStatus', () => api.uploadServerStatus('s1'), 'upload_server_status', { sessionId: 's1' }, true],
  ['openUploadInAdmin', () => api.openUploadInAdmin('j1'), 'open_upload_in_admin', { jobId: 'j1' }, false],
  ['startWatchFolder', () => api.startWatchFolder('/w'), 'start_watch_folder', { path: '/w' }, false],
  ['stopWatchFolder', () => api.stopWatchFolder(), 'stop_watch_folder', {}, false],
  ['watchFolderPath', () => api.watchFolderPath(), 'watch_folder_path', {}, false],
  ['openInExplorer', () => api.openInExplorer('/d/b'), 'open_in_explorer', { path: '/d/b' }, false],
  ['getAppUpdateState', () => api.getAppUpdateState(), 'get_app_update_state', {}, false],
  ['setAppUpdateHold', () => api.setAppUpdateHold(true, [3, 4]), 'set_app_update_hold', { hold: true, taken: [3, 4] }, false],
  ['postponeAppUpdate', () => api.postponeAppUpdate(), 'postpone_app_update', {}, false],
];

describe('command wrappers', () => {
  it.each(table)('%s sends its command with exactly its arguments and passes the answer on', async (_name, call, cmd, args) => {
    const answer = { answered: cmd };
    const bridge = installBridge({ [cmd]: () => answer });
    await expect(call()).resolves.toBe(answer);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it.each(table)('%s recovers from a refused sign-in: %#', async (_name, call, cmd, _args, recovers) => {
    installBridge({
      [cmd]: () => {
        throw 'Download failed: AUTH_SESSION_EXPIRED';
      },
    });
    useAppStore.getState().setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null });
    const failure = await call().then(
      () => null,
      (e: unknown) => e,
    );
    if (recovers) {
      expect((failure as Error).message).toBe('Session expirée. Veuillez vous reconnecter.');
      expect(useAppStore.getState().auth.sessionExpired).toBe(true);
    } else {
      expect(failure).toBe('Download failed: AUTH_SESSION_EXPIRED');
      expect(useAppStore.getState().auth.isAuthenticated).toBe(true);
    }
  });
});
