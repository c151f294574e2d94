import type {
  RecoverableUpload,
  ScanResult,
  ScannedFile,
  StartUploadResult,
  UploadJob,
  UploadProgress,
} from '../types';

/** An accepted file as a scan answers it; the name is the path's last component. */
export function fileFixture(path: string, sizeBytes = 1000): ScannedFile {
  return { path, filename: path.split('/').pop()!, sizeBytes };
}

/** A scan result: accepted paths (or files) and refused lists; `holdSeq` only when given. */
export function scanFixture(
  accepted: (string | ScannedFile)[],
  extra: Partial<ScanResult> = {},
): ScanResult {
  return {
    accepted: accepted.map((f) => (typeof f === 'string' ? fileFixture(f) : f)),
    raw: [],
    tooLarge: [],
    unsupported: [],
    unreadable: [],
    ...extra,
  };
}

export function jobFixture(id: string, extra: Partial<UploadJob> = {}): UploadJob {
  return { id, name: `Job ${id}`, status: 'PHOTOS', photoCount: 12, subjectCount: 3, createdAt: null, ...extra };
}

/** A snapshot of session `s1` of job `j1`, uploading two of four files. */
export function progressFixture(extra: Partial<UploadProgress> = {}): UploadProgress {
  return {
    sessionId: 's1',
    jobId: 'j1',
    jobName: 'École Nord',
    state: 'uploading',
    totalFiles: 4,
    completedFiles: 2,
    failedFiles: 0,
    totalBytes: 4096,
    uploadedBytes: 2048,
    bytesPerSec: 0,
    etaSecs: null,
    active: [],
    retryInSecs: null,
    error: null,
    ...extra,
  };
}

export function startResultFixture(extra: Partial<StartUploadResult> = {}): StartUploadResult {
  return { sessionId: 's-new', accepted: 1, refused: scanFixture([]), missing: [], ...extra };
}

export function recoverableFixture(
  id: string,
  status: string,
  counts: Partial<RecoverableUpload['counts']> = {},
): RecoverableUpload {
  return {
    session: { id, jobName: `Job of ${id}`, status },
    counts: { total: 10, pending: 4, failed: 0, completed: 6, completedBytes: 6000, ...counts },
  };
}
