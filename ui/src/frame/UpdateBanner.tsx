import { useEffect, useState } from 'react';
import { Download } from 'lucide-react';
import { getAppUpdateState, postponeAppUpdate } from '../api/commands';
import { listen, type UnlistenFn } from '../bridge';
import Spinner from '../components/Spinner';
import { useT } from '../i18n';
import type { AppUpdateState } from '../types';
import { bannerView, IDLE_UPDATE, isUpdateState, mergeUpdateState } from './updateState';
import { useUpdateHold } from './useUpdateHold';

export const COUNTDOWN_REFRESH_MS = 500;

/** The update state as the back end publishes it: subscribed first, then asked once. */
function useUpdateState(): [AppUpdateState, (next: (s: AppUpdateState) => AppUpdateState) => void] {
  const [state, setState] = useState<AppUpdateState>(IDLE_UPDATE);
  useEffect(() => {
    let gone = false;
    let off: UnlistenFn | null = null;
    const take = (value: unknown) => {
      if (!gone && isUpdateState(value)) setState((s) => mergeUpdateState(s, value));
    };
    listen('app-update-state', take)
      .then(async (fn) => {
        if (gone) {
          fn();
          return;
        }
        off = fn;
        take(await getAppUpdateState());
      })
      .catch((failure: unknown) => console.warn('[UpdateBanner] state unavailable:', failure));
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  return [state, setState];
}

/**
 * The page's clock, read at every render and refreshed while an install counts down, so a new
 * countdown counts from the present moment at once.
 */
function useCountdownClock(counting: boolean, installAt: number | null): number {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setTick((n) => n + 1), COUNTDOWN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [counting, installAt]);
  return Date.now();
}

/**
 * A pending update of the program: ready and waiting for the transfers to end, counting down, or
 * installing; "Later" postpones it to the next start. Always mounted: it also keeps an install away
 * from a non-empty upload queue.
 */
export default function UpdateBanner() {
  const { t } = useT();
  useUpdateHold();
  const [state, setState] = useUpdateState();
  const now = useCountdownClock(state.phase === 'installing', state.installAt);
  const view = bannerView(state, now);
  if (view === null) return null;

  const later = () => {
    postponeAppUpdate().then(
      (postponed) => {
        // The back end's own "idle" event follows with a higher revision.
        if (postponed === true) setState((s) => ({ ...IDLE_UPDATE, revision: s.revision }));
      },
      (failure: unknown) => console.warn('[UpdateBanner] postpone failed:', failure),
    );
  };

  return (
    <div
      role="status"
      aria-live="polite"
      className="fixed left-1/2 top-3 z-50 flex w-[min(42rem,calc(100%-2rem))] -translate-x-1/2 items-center gap-3 rounded-lg border border-brand-200 bg-white px-4 py-3 text-sm text-gray-800 shadow-lg dark:border-brand-800 dark:bg-gray-900 dark:text-gray-100"
    >
      {view.canPostpone ? (
        <Download aria-hidden="true" data-icon="download" className="h-4 w-4 shrink-0 text-brand-600" />
      ) : (
        <Spinner className="h-4 w-4 shrink-0 text-brand-600" />
      )}
      <span className="flex-1">{t(view.message.key, view.message.values)}</span>
      {view.canPostpone && (
        <button
          type="button"
          onClick={later}
          className="shrink-0 rounded-md border border-gray-300 px-3 py-1.5 text-xs font-medium text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:text-gray-200 dark:hover:bg-gray-800"
        >
          {t('update.later')}
        </button>
      )}
    </div>
  );
}
