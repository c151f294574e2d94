import { useCallback, useRef } from 'react';

/**
 * Runs actions one at a time per key, from the click on: a click while the same key's action is
 * under way (a confirmation still open, a command still running) is not taken. Busy marks that a
 * screen shows come only later, after the question was answered, so they cannot guard this.
 */
export function useOneAtATime(): (key: string, action: () => Promise<unknown>) => Promise<void> {
  const acting = useRef(new Set<string>());
  return useCallback(async (key, action) => {
    if (acting.current.has(key)) return;
    acting.current.add(key);
    try {
      await action();
    } finally {
      acting.current.delete(key);
    }
  }, []);
}
