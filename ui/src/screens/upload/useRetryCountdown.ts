import { useEffect, useState } from 'react';

export const COUNTDOWN_STEP_MS = 1000;

/**
 * Seconds left of a wait that began `seconds` before the snapshot arrived, counted down on the page's
 * clock; null when there is no wait. Each new snapshot object starts the count again, even with the
 * same number.
 */
export function useRetryCountdown(seconds: number | null, snapshot: object): number | null {
  // Whole seconds elapsed, and the wait they belong to: a new wait shows its full length at once.
  const [elapsed, setElapsed] = useState({ snapshot, seconds, count: 0 });

  useEffect(() => {
    if (seconds === null) return;
    const start = Date.now();
    const timer = setInterval(() => {
      setElapsed({ snapshot, seconds, count: Math.floor((Date.now() - start) / 1000) });
    }, COUNTDOWN_STEP_MS);
    return () => clearInterval(timer);
  }, [seconds, snapshot]);

  if (seconds === null) return null;
  const count = elapsed.snapshot === snapshot && elapsed.seconds === seconds ? elapsed.count : 0;
  return Math.max(0, seconds - count);
}
