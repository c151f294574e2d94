import { useEffect, useMemo, useState } from 'react';

export const COUNTDOWN_STEP_MS = 1000;

/**
 * Seconds left of a wait of `seconds` that began when `snapshot` arrived (`arrivedAt`, epoch ms of
 * the page's clock), counted down on that clock; null when there is no wait. Counting from the
 * arrival rather than from the mount keeps a card shown again later on the same wait. Without an
 * arrival time the wait counts from the moment this snapshot was first seen here. Each new
 * snapshot object starts the count again, even with the same number.
 */
export function useRetryCountdown(seconds: number | null, snapshot: object, arrivedAt: number | null): number | null {
  // Noted once per snapshot, for a snapshot that came without its arrival time.
  const seenAt = useMemo(() => Date.now(), [snapshot, seconds]);
  const start = arrivedAt ?? seenAt;
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (seconds === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_STEP_MS);
    return () => clearInterval(timer);
  }, [seconds, snapshot, start]);

  if (seconds === null) return null;
  // A clock reading older than the snapshot (the render before the effect ran) counts as none.
  const elapsed = Math.floor(Math.max(0, now - start) / 1000);
  return Math.max(0, seconds - elapsed);
}
