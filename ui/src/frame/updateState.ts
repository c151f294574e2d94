import type { AppUpdateState } from '../types';

/** Nothing pending: what the banner holds until the back end says otherwise. */
export const IDLE_UPDATE: AppUpdateState = { phase: 'idle', version: null, installAt: null, revision: 0 };

/**
 * The newer of two update states by revision; an equal revision takes the incoming one. Event and
 * answer may arrive in either order and still end on the back end's latest value.
 */
export function mergeUpdateState(current: AppUpdateState, incoming: AppUpdateState): AppUpdateState {
  return incoming.revision >= current.revision ? incoming : current;
}

/** A payload or answer that can stand as an update state. */
export function isUpdateState(value: unknown): value is AppUpdateState {
  if (value === null || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return typeof v.phase === 'string' && typeof v.revision === 'number' && Number.isFinite(v.revision);
}

export interface BannerView {
  message: { key: string; values: Record<string, string | number> };
  /** "Later" is still possible: the download icon and the button show, else the spinner. */
  canPostpone: boolean;
}

/** What the banner says at `now` (epoch ms); null when there is nothing to show. */
export function bannerView(state: AppUpdateState, now: number): BannerView | null {
  const { phase, version, installAt } = state;
  if (phase === 'idle' || !version) return null;
  const seconds = phase === 'installing' && installAt ? Math.max(0, Math.ceil((installAt - now) / 1000)) : null;
  if (phase === 'waiting') return { message: { key: 'update.waiting', values: { version } }, canPostpone: true };
  if (seconds !== null && seconds > 0) {
    return { message: { key: 'update.installing', values: { version, seconds } }, canPostpone: true };
  }
  return { message: { key: 'update.installingNow', values: { version } }, canPostpone: false };
}
