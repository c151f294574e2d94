import { describe, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import type { ActiveDownload } from '../types';
import { SESSION_EXPIRED, useAppStore } from './app';
import { isUploadActive } from './upload';

const entry = (batchId: string, extra: Partial<ActiveDownload> = {}): ActiveDownload => ({
  batchId,
  batchName: `Batch ${batchId}`,
  completedFiles: 0,
  totalFiles: 10,
  status: 'downloading',
  ...extra,
});

describe('useAppStore', () => {
  it('starts signed out with empty lists', () => {
    const s = useAppStore.getState();
    expect(s.auth).toEqual({ isAuthenticated: false, userId: null, orgId: null, orgName: null });
    expect(s.auth.sessionExpired).toBeUndefined();
    expect([s.batches, s.batchesLoading, s.lastSyncAt, s.downloads]).toEqual([[], false, null, []]);
  });

  it('clearAuth drops the session-expired note', () => {
    useAppStore.getState().setAuth(SESSION_EXPIRED);
    expect(useAppStore.getState().auth.sessionExpired).toBe(true);
    useAppStore.getState().clearAuth();
    expect(useAppStore.getState().auth.sessionExpired ?? false).toBe(false);
    expect(useAppStore.getState().auth.isAuthenticated).toBe(false);
  });

  it('signing out changes auth only', () => {
    const s = useAppStore.getState();
    s.setAuth({ isAuthenticated: true, userId: 'u', orgId: 'o', orgName: null, sessionExpired: false });
    s.setBatches([{ id: 'b1' } as never]);
    s.setLastSyncAt('2026-01-01T00:00:00Z');
    s.addDownload(entry('b1'));
    const before = useAppStore.getState();
    before.setAuth(SESSION_EXPIRED);
    const after = useAppStore.getState();
    expect(after.batches).toBe(before.batches);
    expect(after.downloads).toBe(before.downloads);
    expect(after.lastSyncAt).toBe(before.lastSyncAt);
  });

  it('adds, updates and removes downloads by batch id with new lists', () => {
    const s = useAppStore.getState();
    s.addDownload(entry('a'));
    s.addDownload(entry('b'));
    const listed = useAppStore.getState().downloads;
    const b = listed[1];

    s.updateDownload('a', { completedFiles: 5, status: 'completed' });
    const updated = useAppStore.getState().downloads;
    expect(updated).not.toBe(listed);
    expect(listed[0].completedFiles).toBe(0); // the old list and record are untouched
    expect(updated[0]).toEqual(entry('a', { completedFiles: 5, status: 'completed' }));
    expect(updated[1]).toBe(b);

    s.removeDownload('a');
    expect(useAppStore.getState().downloads).toEqual([b]);
  });

  it('updateDownload and removeDownload of an unknown batch change nothing', () => {
    useAppStore.getState().addDownload(entry('a'));
    const before = useAppStore.getState().downloads;
    let notified = 0;
    const unsubscribe = useAppStore.subscribe(() => notified++);
    useAppStore.getState().updateDownload('zzz', { status: 'failed' });
    useAppStore.getState().removeDownload('zzz');
    unsubscribe();
    expect(useAppStore.getState().downloads).toBe(before);
    expect(notified).toBe(0);
  });

  it('a component that reads only batches is not rendered again when auth changes', () => {
    let renders = 0;
    function BatchCount() {
      const batches = useAppStore((s) => s.batches);
      renders++;
      return <span>{batches.length}</span>;
    }
    const { container } = render(<BatchCount />);
    expect(renders).toBe(1);
    act(() => useAppStore.getState().setAuth(SESSION_EXPIRED));
    act(() => useAppStore.getState().clearAuth());
    expect(renders).toBe(1);
    act(() => useAppStore.getState().setBatches([{ id: 'b1' } as never]));
    expect(renders).toBe(2);
    expect(container.textContent).toBe('1');
  });
});

describe('isUploadActive', () => {
  it.each([
    ['uploading', true],
    ['waiting', true],
    ['completed', false],
    ['partial', false],
    ['paused', false],
    ['cancelled', false],
    ['interrupted', false],
    ['error', false],
  ])('state %s → %s', (state, expected) => {
    expect(isUploadActive({ state } as never)).toBe(expected);
  });

  it('is false without a snapshot', () => {
    expect(isUploadActive(null)).toBe(false);
  });
});
