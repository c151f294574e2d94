// Records exchanged with the back end, with the JSON keys the bridge uses.

export interface AuthState {
  isAuthenticated: boolean;
  userId: string | null;
  orgId: string | null;
  orgName: string | null;
  /** Absent means false. */
  sessionExpired?: boolean;
}

export type Language = 'fr' | 'en';

export interface AppSettings {
  downloadFolder: string;
  maxConcurrent: number;
  autoSyncEnabled: boolean;
  syncIntervalMinutes: number;
  hotFolderEnabled: boolean;
  hotFolderPath: string;
  flatDownloadMode: boolean;
  language: string;
  uploadConcurrency: number;
}

export interface BatchListFilters {
  q: string | null;
  dateFrom: string | null;
  dateTo: string | null;
  jobId: string | null;
  status: string | null;
  delivery: string | null;
}

export interface Batch {
  id: string;
  status: string;
  createdAt: string;
  packagedAt: string | null;
  submittedAt: string | null;
  orderCount: number;
  itemCount: number;
  hasManifest: boolean;
  jobId: string | null;
  jobName: string | null;
  deliveryMode: string | null;
}

export interface JobFacet {
  id: string;
  name: string;
}

export interface BatchList {
  batches: Batch[];
  nextCursor: string | null;
  hasMore: boolean;
  jobs: JobFacet[];
}

export interface ActiveDownload {
  batchId: string;
  batchName: string;
  completedFiles: number;
  totalFiles: number;
  localPath?: string;
  status: string;
  /** Which start of a download created the entry, when the page started it. */
  run?: number;
}

export interface DownloadProgress {
  batchId: string;
  completedFiles: number;
  totalFiles: number;
  failedFiles: number;
  status: string;
  /** The run's batch folder, once the run knows it. */
  localPath?: string;
}

export interface DownloadHistoryEntry {
  id: string;
  batchId: string;
  batchLabel: string | null;
  status: string;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  totalBytes: number;
  localPath: string | null;
  flatMode: boolean;
  errorMessage: string | null;
  startedAt: string;
  completedAt: string | null;
  durationMs: number | null;
}

export interface UploadJob {
  id: string;
  name: string;
  status: string;
  photoCount: number;
  subjectCount: number;
  createdAt: string | null;
}

export interface ScannedFile {
  path: string;
  filename: string;
  sizeBytes: number;
}

/**
 * Why a path of `unreadable` was refused when no read failed: "PATH_NOT_ABSOLUTE" (never resolved
 * against the program's working folder) or "NAME_NOT_UTF8" (the path text is for display only).
 * Another code may come from a newer back end.
 */
export interface UnreadableReason {
  path: string;
  reason: string;
}

export interface ScanResult {
  accepted: ScannedFile[];
  raw: string[];
  tooLarge: string[];
  unsupported: string[];
  unreadable: string[];
  /** The entries of `unreadable` refused without a failed read; absent when there are none. */
  unreadableReasons?: UnreadableReason[];
  /** Absent when the scan took no activity lease. */
  holdSeq?: number;
}

export interface StartUploadResult {
  sessionId: string | null;
  accepted: number;
  refused: ScanResult;
  missing: string[];
}

export interface ActiveUploadFile {
  filename: string;
  sentBytes: number;
  sizeBytes: number;
}

export interface UploadProgress {
  sessionId: string;
  jobId: string;
  jobName: string;
  state: string;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  totalBytes: number;
  uploadedBytes: number;
  bytesPerSec: number;
  etaSecs: number | null;
  active: ActiveUploadFile[];
  retryInSecs: number | null;
  error: string | null;
}

export interface UploadFinished {
  sessionId: string;
  state: string;
  error: string | null;
}

export interface UploadSession {
  id: string;
  jobName: string;
  status: string;
  [key: string]: unknown;
}

export interface UploadCounts {
  total: number;
  pending: number;
  failed: number;
  completed: number;
  completedBytes: number;
}

export interface RecoverableUpload {
  session: UploadSession;
  counts: UploadCounts;
}

export interface FailedUploadFile {
  filename: string;
  error: string | null;
}

export interface ServerSessionStatus {
  id: string;
  status: string;
  totalAssets: number;
  processedAssets: number;
  failedAssets: number;
}

export interface AppUpdateState {
  phase: 'idle' | 'waiting' | 'installing';
  version: string | null;
  installAt: number | null;
  revision: number;
}
