import { useEffect, useRef } from 'react';
import { listen, type UnlistenFn } from '../bridge';

/**
 * Listens to a back-end event while the calling component is shown. The subscription ends when the
 * component goes, also when the shell had not yet confirmed it at that moment; events that still
 * arrive after that are dropped. The handler may change between renders without resubscribing.
 */
export function useBridgeEvent<T>(event: string, handler: (payload: T) => void, tag: string): void {
  const current = useRef(handler);
  useEffect(() => {
    current.current = handler;
  });

  useEffect(() => {
    let closed = false;
    let off: UnlistenFn | null = null;
    listen<T>(event, (payload) => {
      if (!closed) current.current(payload);
    }).then(
      (fn) => {
        if (closed) fn();
        else off = fn;
      },
      (failure) => console.warn(`[${tag}] ${event} not subscribed:`, failure),
    );
    return () => {
      closed = true;
      off?.();
    };
  }, [event, tag]);
}
