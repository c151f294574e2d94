// The page's only listener of the upload events, for the page's whole life (the sign-in screen
// included): progress and end records go to the upload store, watch-folder offers into the queue.
// Once subscribed it reads the running snapshot and the watched folder, so a page opened while an
// upload runs shows it at once.
import { useEffect } from 'react';
import { currentUpload, watchFolderPath } from '../api/commands';
import { listen, type UnlistenFn } from '../bridge';
import { SESSION_EXPIRED, useAppStore } from '../stores/app';
import { isUploadActive, useUploadStore } from '../stores/upload';
import type { ScanResult, UploadFinished, UploadProgress } from '../types';
import { notifyUploadFinished } from './notify';

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A payload that can stand as a snapshot or end record: an object naming its session and state. */
function isRunRecord(value: unknown): value is UploadProgress & UploadFinished {
  return isRecord(value) && typeof value.sessionId === 'string' && typeof value.state === 'string';
}

/**
 * Takes an answer of `current_upload` as the run's snapshot: a run record replaces the held one;
 * with no run going, a held snapshot that still says it runs is stale and goes.
 */
export function takeCurrentUpload(answer: unknown): void {
  const uploads = useUploadStore.getState();
  if (isRunRecord(answer)) uploads.setProgress(answer);
  else if (isUploadActive(uploads.progress)) uploads.setProgress(null);
}

function onFinished(finished: UploadFinished): void {
  const uploads = useUploadStore.getState();
  uploads.setFinished(finished);
  if (finished.error === 'AUTH_SESSION_EXPIRED') useAppStore.getState().setAuth(SESSION_EXPIRED);
  void notifyUploadFinished(finished, uploads.progress?.jobName ?? '');
}

export function useUploadEvents(): void {
  useEffect(() => {
    let unmounted = false;
    // Counts progress and end events: a snapshot asked before one of them arrived is older than it.
    let events = 0;
    let subscriptions: UnlistenFn[] = [];

    const handlers: [string, (payload: unknown) => void][] = [
      [
        'upload-progress',
        (payload) => {
          if (!isRunRecord(payload)) return;
          events += 1;
          useUploadStore.getState().setProgress(payload);
        },
      ],
      [
        'upload-finished',
        (payload) => {
          if (!isRunRecord(payload)) return;
          events += 1;
          onFinished(payload);
        },
      ],
      [
        'watch-folder-files',
        (payload) => {
          if (isRecord(payload)) useUploadStore.getState().addScan(payload as unknown as ScanResult);
        },
      ],
    ];

    void (async () => {
      const settled = await Promise.allSettled(
        handlers.map(([event, handler]) => listen(event, (payload) => !unmounted && handler(payload))),
      );
      subscriptions = settled.flatMap((s) => (s.status === 'fulfilled' ? [s.value] : []));
      if (unmounted) {
        subscriptions.forEach((off) => off());
        return;
      }
      // Without all three subscriptions a snapshot could not be kept current.
      if (subscriptions.length < handlers.length) return;

      const seen = events;
      const [snapshot, watched] = await Promise.all([
        currentUpload().catch(() => null),
        watchFolderPath().catch(() => null),
      ]);
      if (unmounted) return;
      if (events === seen) takeCurrentUpload(snapshot);
      useUploadStore.getState().setWatchPath(typeof watched === 'string' ? watched : null);
    })();

    return () => {
      unmounted = true;
      subscriptions.forEach((off) => off());
    };
  }, []);
}
