import { useEffect, useRef } from 'react';
import { setAppUpdateHold } from '../api/commands';
import { useUploadStore } from '../stores/upload';

export const HOLD_RESEND_MS = 30_000;

/**
 * Tells the update gate whether the upload queue holds files and which activity leases the page
 * took into it, at once on every change of either and every 30 s, for as long as the caller lives.
 * Sends run strictly one after the other, each reading the store when its turn comes, so the last
 * one always carries the latest values.
 */
export function useUpdateHold(): void {
  const hold = useUploadStore((s) => s.queue.length > 0);
  const taken = useUploadStore((s) => s.takenSeqs);
  const chain = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    const send = () => {
      chain.current = chain.current.then(async () => {
        const { queue, takenSeqs } = useUploadStore.getState();
        try {
          await setAppUpdateHold(queue.length > 0, [...takenSeqs]);
        } catch (failure) {
          console.warn('[UpdateBanner] hold not sent:', failure);
        }
      });
    };
    send();
    const timer = setInterval(send, HOLD_RESEND_MS);
    return () => clearInterval(timer);
  }, [hold, taken]);
}
