// Gives back the run card's buttons held after an answered action when the snapshot that should
// show the action's effect never comes (a pause with nothing running, a cancel on a stale snapshot:
// both are answered ok and send no event).
import { useEffect } from 'react';
import { currentUpload } from '../../api/commands';
import { useUploadStore } from '../../stores/upload';
import { takeCurrentUpload } from '../../uploads/events';
import type { UploadProgress } from '../../types';

/** How long a held card waits for a newer snapshot or an end record before asking itself. */
export const HOLD_RECHECK_MS = 3000;

/**
 * While `held` on `progress`, asks `current_upload` once HOLD_RECHECK_MS after the hold began and
 * takes its answer, unless a newer snapshot or an end record came first. The hold ends in any case,
 * also when the question fails: the buttons always come back.
 */
export function useHoldRelease(progress: UploadProgress, held: boolean): void {
  useEffect(() => {
    if (!held) return;
    const stillHeld = () => {
      const s = useUploadStore.getState();
      return s.actedOn === progress && s.progress === progress && s.finished === null;
    };
    const timer = setTimeout(() => {
      void currentUpload()
        .then((answer) => {
          if (stillHeld()) takeCurrentUpload(answer);
        })
        .catch(() => undefined)
        .finally(() => {
          if (useUploadStore.getState().actedOn === progress) useUploadStore.getState().setActedOn(null);
        });
    }, HOLD_RECHECK_MS);
    return () => clearTimeout(timer);
  }, [progress, held]);
}
