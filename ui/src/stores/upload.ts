import { create } from 'zustand';
import { useAppStore } from './app';
import type { ScanResult, ScannedFile, UploadFinished, UploadJob, UploadProgress } from '../types';

// Everything about uploads that outlives one screen, in memory only: the chosen job, the queue of
// files waiting for the next upload, what scans refused (and why, for unreadable paths refused
// without a failed read), the lease ids taken over from scans, the
// latest snapshot and end record of a run (with the page-clock moment the snapshot arrived), the
// watched folder, the files the last start left out, a start still waiting for its answer and how
// the last start failed, and the snapshot on which a run-card action was answered. Every operation replaces the fields it changes; a field it does not change keeps its
// identity, so selectors see a new value exactly when theirs changed.

/** Why a file was left out when an upload started. */
export type LeftOutReason = 'missing' | 'unreadable' | 'raw' | 'tooLarge' | 'unsupported';

export interface LeftOutFile {
  name: string;
  path: string;
  reason: LeftOutReason;
  /** For an unreadable path refused without a failed read: the scan's reason code. */
  cause?: string;
}

export const REFUSED_KINDS = ['raw', 'tooLarge', 'unsupported', 'unreadable'] as const;
export type RefusedKind = (typeof REFUSED_KINDS)[number];
export type RefusedPaths = Record<RefusedKind, string[]>;

/** The update gate forgets leases after 120 s anyway; the page hands back only the newest ones. */
export const TAKEN_SEQS_LIMIT = 64;

/** A `start_upload` sent and not answered yet, with the paths it sent. */
export interface PendingStart {
  paths: string[];
}

/** Why the last start brought no run: its failure, or "UPLOAD_NO_FILES" for an answer without a session. */
export interface StartFailure {
  failure: unknown;
}

export interface UploadState {
  job: UploadJob | null;
  queue: ScannedFile[];
  takenSeqs: number[];
  refused: RefusedPaths;
  /** Reason code by path, for the unreadable paths a scan refused without a failed read. */
  unreadableReasons: ReadonlyMap<string, string>;
  progress: UploadProgress | null;
  /** Page-clock time (epoch ms) at which `progress` arrived; null with no snapshot. */
  progressAt: number | null;
  finished: UploadFinished | null;
  watchPath: string | null;
  leftOut: LeftOutFile[];
  /** Outlives the screen, so leaving and coming back cannot send the same photos twice. */
  pendingStart: PendingStart | null;
  /**
   * Kept beside the pending start, so a screen shown again after the answer still says it; a new
   * upload or a change of sign-in drops it.
   */
  startFailure: StartFailure | null;
  /**
   * The snapshot on which a run-card action was answered: its buttons stay off until a newer
   * snapshot or an end record shows what the action did, or the card asks `current_upload`.
   */
  actedOn: UploadProgress | null;

  setJob: (job: UploadJob | null) => void;
  addScan: (result: ScanResult) => void;
  removeFromQueue: (path: string) => void;
  removePaths: (paths: string[]) => void;
  clearQueue: () => void;
  setProgress: (progress: UploadProgress | null) => void;
  setFinished: (finished: UploadFinished | null) => void;
  setWatchPath: (path: string | null) => void;
  setLeftOut: (files: LeftOutFile[]) => void;
  setPendingStart: (start: PendingStart | null) => void;
  setStartFailure: (failure: StartFailure | null) => void;
  setActedOn: (progress: UploadProgress | null) => void;
}

const NO_REFUSED: RefusedPaths = { raw: [], tooLarge: [], unsupported: [], unreadable: [] };
const NO_REASONS: ReadonlyMap<string, string> = new Map();

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string') : [];
}

function scannedFiles(value: unknown): ScannedFile[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (f): f is ScannedFile =>
      f !== null && typeof f === 'object' && typeof (f as ScannedFile).path === 'string',
  );
}

/**
 * The reason codes of a scan's "unreadableReasons" by path; malformed entries are skipped, and the
 * first code of a path counts. Empty when the key is absent.
 */
export function unreadableReasonsOf(value: unknown): Map<string, string> {
  const byPath = new Map<string, string>();
  if (!Array.isArray(value)) return byPath;
  for (const entry of value) {
    if (entry === null || typeof entry !== 'object') continue;
    const { path, reason } = entry as { path?: unknown; reason?: unknown };
    if (typeof path === 'string' && typeof reason === 'string' && !byPath.has(path)) byPath.set(path, reason);
  }
  return byPath;
}

/** A lease id the update gate can take back: a whole number, not negative. */
function isLeaseId(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

/** `list` followed by the paths of `more` it does not hold yet; the same list when none is new. */
function appendOnce(list: string[], more: string[]): string[] {
  const seen = new Set(list);
  const added: string[] = [];
  for (const p of more) {
    if (!seen.has(p)) {
      seen.add(p);
      added.push(p);
    }
  }
  return added.length === 0 ? list : [...list, ...added];
}

/** The fields that a scan result changes; a list with nothing new keeps its identity. */
function mergeScan(
  s: Pick<UploadState, 'queue' | 'takenSeqs' | 'refused' | 'unreadableReasons'>,
  result: ScanResult,
): Partial<UploadState> {
  const changes: Partial<UploadState> = {};

  const queued = new Set(s.queue.map((f) => f.path));
  const fresh: ScannedFile[] = [];
  for (const f of scannedFiles(result?.accepted)) {
    if (!queued.has(f.path)) {
      queued.add(f.path);
      fresh.push(f);
    }
  }
  if (fresh.length > 0) changes.queue = [...s.queue, ...fresh];

  // A lease id is taken over even when none of its files was new: the scan took the lease anyway.
  const seq: unknown = result?.holdSeq;
  if (isLeaseId(seq)) changes.takenSeqs = [...s.takenSeqs, seq].slice(-TAKEN_SEQS_LIMIT);

  let refused = s.refused;
  for (const kind of REFUSED_KINDS) {
    const merged = appendOnce(refused[kind], strings(result?.[kind]));
    if (merged !== refused[kind]) refused = { ...refused, [kind]: merged };
  }
  if (refused !== s.refused) changes.refused = refused;

  let reasons: Map<string, string> | null = null;
  for (const [path, code] of unreadableReasonsOf(result?.unreadableReasons)) {
    if (s.unreadableReasons.has(path)) continue;
    reasons ??= new Map(s.unreadableReasons);
    reasons.set(path, code);
  }
  if (reasons !== null) changes.unreadableReasons = reasons;

  return changes;
}

export const useUploadStore = create<UploadState>()((set) => ({
  job: null,
  queue: [],
  takenSeqs: [],
  refused: NO_REFUSED,
  unreadableReasons: NO_REASONS,
  progress: null,
  progressAt: null,
  finished: null,
  watchPath: null,
  leftOut: [],
  pendingStart: null,
  startFailure: null,
  actedOn: null,

  setJob: (job) => set({ job }),
  addScan: (result) => set((s) => mergeScan(s, result)),
  removeFromQueue: (path) =>
    set((s) => (s.queue.some((f) => f.path === path) ? { queue: s.queue.filter((f) => f.path !== path) } : s)),
  removePaths: (paths) =>
    set((s) => {
      const gone = new Set(paths);
      return s.queue.some((f) => gone.has(f.path)) ? { queue: s.queue.filter((f) => !gone.has(f.path)) } : s;
    }),
  // The lease ids stay: they were taken over already, and the next hold send hands them back.
  clearQueue: () => set({ queue: [], refused: NO_REFUSED, unreadableReasons: NO_REASONS }),
  // The arrival time is what a wait counts from: a card mounted later must not start it again.
  setProgress: (progress) => set({ progress, progressAt: progress === null ? null : Date.now() }),
  setFinished: (finished) => set({ finished }),
  setWatchPath: (watchPath) => set({ watchPath }),
  setLeftOut: (leftOut) => set({ leftOut }),
  setPendingStart: (pendingStart) => set({ pendingStart }),
  setStartFailure: (startFailure) => set({ startFailure }),
  setActedOn: (actedOn) => set({ actedOn }),
}));

// A start's failure belongs to the sign-in it was made under. Signing in drops it too: a refused
// sign-in signs out before the start hears of its failure, which then lands after the sign-out.
useAppStore.subscribe((now, before) => {
  if (now.auth.isAuthenticated !== before.auth.isAuthenticated) useUploadStore.getState().setStartFailure(null);
});

/** True while the snapshot belongs to a run that is still going. */
export function isUploadActive(progress: UploadProgress | null | undefined): boolean {
  return progress != null && (progress.state === 'uploading' || progress.state === 'waiting');
}
