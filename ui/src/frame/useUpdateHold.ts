import { useEffect, useRef } from 'react';
import { setAppUpdateHold } from '../api/commands';
import { useUploadStore } from '../stores/upload';

export const HOLD_RESEND_MS = 30_000;
/**
 * How long one send may wait for its answer before the chain goes on without it: a call that never
 * answers must not stop every later send (the gate would keep an old hold flag for good).
 */
export const HOLD_SEND_LIMIT_MS = 10_000;

/** The answer of `call`, or a failure once `ms` passed without one; a late answer is dropped. */
function withinLimit<T>(call: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
  });
  return Promise.race([call, limit]).finally(() => clearTimeout(timer));
}

/**
 * Tells the update gate whether the upload queue holds files and which activity leases the page
 * took into it, at once on every change of either and every 30 s, for as long as the caller lives.
 * Sends run strictly one after the other, each reading the store when its turn comes, so the last
 * one always carries the latest values; each waits at most HOLD_SEND_LIMIT_MS for its answer.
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
          await withinLimit(setAppUpdateHold(queue.length > 0, [...takenSeqs]), HOLD_SEND_LIMIT_MS);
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
