import { create } from 'zustand';
import type { ActiveDownload, AuthState, Batch } from '../types';

export const SIGNED_OUT: AuthState = {
  isAuthenticated: false,
  userId: null,
  orgId: null,
  orgName: null,
};

/** Signed out because the service no longer accepts the sign-in: the sign-in screen shows a note. */
export const SESSION_EXPIRED: AuthState = { ...SIGNED_OUT, sessionExpired: true };

export interface AppState {
  auth: AuthState;
  batches: Batch[];
  batchesLoading: boolean;
  lastSyncAt: string | null;
  downloads: ActiveDownload[];

  setAuth: (auth: AuthState) => void;
  clearAuth: () => void;
  setBatches: (batches: Batch[]) => void;
  setBatchesLoading: (loading: boolean) => void;
  setLastSyncAt: (at: string | null) => void;
  addDownload: (entry: ActiveDownload) => void;
  updateDownload: (batchId: string, changes: Partial<ActiveDownload>) => void;
  removeDownload: (batchId: string) => void;
}

// Every operation replaces the field it changes, so selectors see a new identity exactly when
// their field changed; an operation that matches nothing keeps the old list.
export const useAppStore = create<AppState>()((set) => ({
  auth: SIGNED_OUT,
  batches: [],
  batchesLoading: false,
  lastSyncAt: null,
  downloads: [],

  setAuth: (auth) => set({ auth: { ...auth } }),
  clearAuth: () => set({ auth: SIGNED_OUT }),
  setBatches: (batches) => set({ batches }),
  setBatchesLoading: (batchesLoading) => set({ batchesLoading }),
  setLastSyncAt: (lastSyncAt) => set({ lastSyncAt }),
  addDownload: (entry) => set((s) => ({ downloads: [...s.downloads, entry] })),
  updateDownload: (batchId, changes) =>
    set((s) =>
      s.downloads.some((d) => d.batchId === batchId)
        ? {
            downloads: s.downloads.map((d) =>
              d.batchId === batchId ? { ...d, ...changes } : d,
            ),
          }
        : s,
    ),
  removeDownload: (batchId) =>
    set((s) =>
      s.downloads.some((d) => d.batchId === batchId)
        ? { downloads: s.downloads.filter((d) => d.batchId !== batchId) }
        : s,
    ),
}));
