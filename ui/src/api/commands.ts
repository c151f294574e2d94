// One function per back-end command: the page's only way of calling one. Each passes exactly its
// command's argument keys and hands the answer on unchanged; the commands that need the user's
// sign-in go through `withAuthRecovery`. No retries, no time limit: calls overlap freely.
import { invoke } from '../bridge';
import type {
  AppSettings,
  AppUpdateState,
  AuthState,
  BatchList,
  BatchListFilters,
  DownloadHistoryEntry,
  FailedUploadFile,
  RecoverableUpload,
  ScanResult,
  ServerSessionStatus,
  StartUploadResult,
  UploadJob,
  UploadProgress,
} from '../types';
import { withAuthRecovery } from './errors';

// Sign-in
export const startLogin = () => invoke<AuthState>('start_login');
export const logout = () => invoke<null>('logout');
export const getAuthState = () => invoke<AuthState>('get_auth_state');

// Batches and downloads
export const fetchBatchList = (cursor: string | null, filters: BatchListFilters | null) =>
  withAuthRecovery(() => invoke<BatchList>('fetch_batch_list', { cursor, filters }));
export const updateBatchStatus = (batchId: string, status: string) =>
  withAuthRecovery(() => invoke<null>('update_batch_status', { batchId, status }));
/** Answers when the run has ended. */
export const startDownload = (batchId: string) =>
  withAuthRecovery(() => invoke<null>('start_download', { batchId }));
export const cancelDownload = (batchId: string) => invoke<null>('cancel_download', { batchId });

// Settings and folders
export const getSettings = () => invoke<AppSettings>('get_settings');
export const saveSettings = (settings: AppSettings) => invoke<null>('save_settings', { settings });
/** The chosen folder, or null when the user cancelled. */
export const pickFolder = () => invoke<string | null>('pick_folder');
export const openInExplorer = (path: string) => invoke<null>('open_in_explorer', { path });

// History
export const listDownloadHistory = (limit = 100, offset = 0) =>
  invoke<DownloadHistoryEntry[]>('list_download_history', { limit, offset });
export const openHistoryFolder = (historyId: string) =>
  invoke<null>('open_history_folder', { historyId });

// Uploads
export const listUploadJobs = () => withAuthRecovery(() => invoke<UploadJob[]>('list_upload_jobs'));
export const scanUploadPaths = (paths: string[]) => invoke<ScanResult>('scan_upload_paths', { paths });
export const startUpload = (jobId: string, jobName: string, paths: string[]) =>
  withAuthRecovery(() => invoke<StartUploadResult>('start_upload', { jobId, jobName, paths }));
export const pauseUpload = () => invoke<null>('pause_upload');
export const resumeUpload = (sessionId: string) =>
  withAuthRecovery(() => invoke<null>('resume_upload', { sessionId }));
export const cancelUpload = (sessionId: string) => invoke<null>('cancel_upload', { sessionId });
export const recoverableUploads = () =>
  withAuthRecovery(() => invoke<RecoverableUpload[]>('recoverable_uploads'));
export const restartInNewSession = (sessionId: string) =>
  withAuthRecovery(() => invoke<unknown>('restart_in_new_session', { sessionId }));
export const retryFailedUploads = (sessionId: string) =>
  withAuthRecovery(() => invoke<null>('retry_failed_uploads', { sessionId }));
export const uploadFailedFiles = (sessionId: string) =>
  invoke<FailedUploadFile[]>('upload_failed_files', { sessionId });
export const currentUpload = () => invoke<UploadProgress | null>('current_upload');
export const uploadServerStatus = (sessionId: string) =>
  withAuthRecovery(() => invoke<ServerSessionStatus | null>('upload_server_status', { sessionId }));
export const openUploadInAdmin = (jobId: string) => invoke<null>('open_upload_in_admin', { jobId });

// Watch folder
export const startWatchFolder = (path: string) => invoke<null>('start_watch_folder', { path });
export const stopWatchFolder = () => invoke<null>('stop_watch_folder');
export const watchFolderPath = () => invoke<string | null>('watch_folder_path');

// Self-update
export const getAppUpdateState = () => invoke<AppUpdateState>('get_app_update_state');
export const setAppUpdateHold = (hold: boolean, taken: number[]) =>
  invoke<null>('set_app_update_hold', { hold, taken });
/** True when the install was postponed, false when it was too late. */
export const postponeAppUpdate = () => invoke<boolean>('postpone_app_update');
