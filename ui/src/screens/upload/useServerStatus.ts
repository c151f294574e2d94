import { useEffect, useState } from 'react';
import { uploadServerStatus } from '../../api/commands';
import type { ServerSessionStatus } from '../../types';

export const SERVER_STATUS_POLL_MS = 10_000;

/** Once the service reaches one of these, its status no longer changes on its own. */
const TERMINAL = new Set(['READY_FOR_REVIEW', 'FINALIZED', 'FAILED', 'CANCELLED']);

/**
 * The service's processing status of a session whose photos are all sent, asked at once and then
 * 10 s after each answer (one request at a time) until the status is final. `polling` false stops
 * asking and forgets the status; answers of a stopped poll are dropped.
 */
export function useServerStatus(sessionId: string, polling: boolean): ServerSessionStatus | null {
  const [status, setStatus] = useState<ServerSessionStatus | null>(null);

  useEffect(() => {
    setStatus(null);
    if (!polling) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const again = () => {
      if (!stopped) timer = setTimeout(ask, SERVER_STATUS_POLL_MS);
    };
    function ask() {
      uploadServerStatus(sessionId).then(
        (answer) => {
          if (stopped) return;
          const known = answer !== null && typeof answer === 'object' ? answer : null;
          setStatus(known);
          if (known !== null && TERMINAL.has(known.status)) return;
          again();
        },
        // A failed request changes nothing shown; the next one comes as usual.
        again,
      );
    }
    ask();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [sessionId, polling]);

  return status;
}
