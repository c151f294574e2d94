import { create } from 'zustand';
import type { UploadProgress } from '../types';

// The upload state that outlives one screen. For now it holds the latest progress snapshot, which
// the navigation rail reads for its busy dot.
export interface UploadState {
  progress: UploadProgress | null;
  setProgress: (progress: UploadProgress | null) => void;
}

export const useUploadStore = create<UploadState>()((set) => ({
  progress: null,
  setProgress: (progress) => set({ progress }),
}));

/** True while the snapshot belongs to a run that is still going. */
export function isUploadActive(progress: UploadProgress | null | undefined): boolean {
  return progress != null && (progress.state === 'uploading' || progress.state === 'waiting');
}
