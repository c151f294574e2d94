import { describe, expect, it } from 'vitest';
import { useAppStore } from '../stores/app';
import { batchFixture } from '../test/batches';
import type { ActiveDownload } from '../types';
import { applyDownloadProgress, beginDownload, clearFinishedDownloads, finishDownload } from './tracker';

const downloads = () => useAppStore.getState().downloads;
/** The entries without the start token, which tests do not care about. */
const shown = () => downloads().map(({ run: _run, ...rest }) => rest);
const progress = (batchId: string, completedFiles: number, totalFiles: number, status: string, failedFiles = 0) =>
  applyDownloadProgress({ batchId, completedFiles, totalFiles, failedFiles, status });

const entry = (batchId: string, extra: Partial<ActiveDownload> = {}) => ({
  batchId,
  batchName: `Name ${batchId}`,
  completedFiles: 0,
  totalFiles: 0,
  status: 'downloading',
  ...extra,
});

describe('a download the page starts', () => {
  it('is added at its start, follows its events and ends at the final status', () => {
    const run = beginDownload('b1', 'Name b1');
    expect(run).not.toBeNull();
    expect(shown()).toEqual([entry('b1')]);

    progress('b1', 1, 3, 'downloading');
    progress('b1', 2, 3, 'downloading', 0);
    expect(shown()).toEqual([entry('b1', { completedFiles: 2, totalFiles: 3 })]);

    progress('b1', 2, 3, 'partial', 1);
    expect(shown()).toEqual([entry('b1', { completedFiles: 2, totalFiles: 3, status: 'partial' })]);

    // The command's answer after the final event changes nothing.
    finishDownload('b1', run, false);
    expect(shown()).toEqual([entry('b1', { completedFiles: 2, totalFiles: 3, status: 'partial' })]);
  });

  it.each([
    // answered ok, events seen before the answer, expected entry afterwards
    { ok: false, events: 0, expected: { status: 'failed', completedFiles: 0, totalFiles: 0 } },
    { ok: true, events: 0, expected: { status: 'completed', completedFiles: 0, totalFiles: 0 } },
    { ok: true, events: 2, expected: { status: 'completed', completedFiles: 4, totalFiles: 4 } },
    { ok: false, events: 2, expected: { status: 'failed', completedFiles: 2, totalFiles: 4 } },
  ])('without a final event, the answer ends it: ok=$ok after $events events', ({ ok, events, expected }) => {
    const run = beginDownload('b1', 'Name b1');
    for (let i = 1; i <= events; i++) progress('b1', i, 4, 'downloading');
    finishDownload('b1', run, ok);
    expect(shown()).toEqual([entry('b1', expected)]);
  });

  it('a final event that arrives after the answer still sets the outcome', () => {
    const run = beginDownload('b1', 'Name b1');
    finishDownload('b1', run, false);
    progress('b1', 1, 2, 'downloading');
    progress('b1', 1, 2, 'cancelled');
    expect(shown()).toEqual([entry('b1', { completedFiles: 1, totalFiles: 2, status: 'cancelled' })]);
  });

  it('a second start of a batch that is still downloading is refused by the back end: the entry stays', () => {
    const first = beginDownload('b1', 'Name b1');
    progress('b1', 1, 5, 'downloading');
    const second = beginDownload('b1', 'Name b1');
    expect(second).toBeNull();
    finishDownload('b1', second, false); // "déjà en cours"
    expect(shown()).toEqual([entry('b1', { completedFiles: 1, totalFiles: 5 })]);
    finishDownload('b1', first, true);
    expect(shown()).toEqual([entry('b1', { completedFiles: 5, totalFiles: 5, status: 'completed' })]);
  });

  it('a new start of a finished batch replaces its entry; the old call then owns nothing', () => {
    const first = beginDownload('b1', 'Name b1');
    progress('b1', 3, 3, 'completed');
    beginDownload('b2', 'Name b2');
    const second = beginDownload('b1', 'Renamed');
    expect(second).not.toBe(first);
    expect(shown()).toEqual([entry('b2', { batchName: 'Name b2' }), entry('b1', { batchName: 'Renamed' })]);
    finishDownload('b1', first, false);
    expect(shown()[1]).toEqual(entry('b1', { batchName: 'Renamed' }));
  });
});

describe('progress events', () => {
  it('a running batch the page does not follow is added, named from the batch list when known', () => {
    useAppStore.getState().setBatches([batchFixture('known-batch', { jobName: 'École Sud' })]);
    progress('known-batch', 1, 4, 'downloading');
    progress('0123456789', 2, 9, 'downloading');
    expect(shown()).toEqual([
      entry('known-batch', { batchName: 'École Sud', completedFiles: 1, totalFiles: 4 }),
      entry('0123456789', { batchName: 'Lot 01234567…', completedFiles: 2, totalFiles: 9 }),
    ]);
  });

  it('a final event of a batch that has no entry adds nothing', () => {
    for (const status of ['completed', 'partial', 'failed', 'cancelled']) progress('zz', 1, 1, status);
    expect(downloads()).toEqual([]);
  });

  it.each([
    ['no payload', null],
    ['a text', 'download-progress'],
    ['no batch id', { completedFiles: 1, totalFiles: 2, status: 'downloading' }],
    ['an empty batch id', { batchId: '', completedFiles: 1, totalFiles: 2, status: 'downloading' }],
    ['no status', { batchId: 'b1', completedFiles: 1, totalFiles: 2 }],
  ])('a payload with %s changes nothing', (_name, payload) => {
    beginDownload('b1', 'Name b1');
    const before = downloads();
    applyDownloadProgress(payload);
    expect(downloads()).toBe(before);
  });

  it('the run folder of the events becomes the entry\'s localPath, which an empty one keeps', () => {
    beginDownload('b1', 'Name b1');
    applyDownloadProgress({ batchId: 'b1', completedFiles: 1, totalFiles: 2, failedFiles: 0, status: 'downloading', localPath: '/photos/b1' });
    expect(shown()).toEqual([entry('b1', { completedFiles: 1, totalFiles: 2, localPath: '/photos/b1' })]);
    applyDownloadProgress({ batchId: 'b1', completedFiles: 2, totalFiles: 2, failedFiles: 0, status: 'completed', localPath: '' });
    expect(shown()).toEqual([entry('b1', { completedFiles: 2, totalFiles: 2, status: 'completed', localPath: '/photos/b1' })]);

    // A run the page did not start gets its folder from its first event.
    applyDownloadProgress({ batchId: 'b2', completedFiles: 1, totalFiles: 3, failedFiles: 0, status: 'downloading', localPath: '/photos/b2' });
    expect(shown()[1]).toEqual(entry('b2', { batchName: expect.any(String), completedFiles: 1, totalFiles: 3, localPath: '/photos/b2' }));
  });

  it('counts that are not whole numbers keep the previous ones', () => {
    beginDownload('b1', 'Name b1');
    progress('b1', 2, 5, 'downloading');
    applyDownloadProgress({ batchId: 'b1', completedFiles: 'x', totalFiles: -1, status: 'downloading' });
    expect(shown()).toEqual([entry('b1', { completedFiles: 2, totalFiles: 5 })]);
  });

  it('other entries keep their identity', () => {
    beginDownload('a', 'A');
    beginDownload('b', 'B');
    const a = downloads()[0];
    progress('b', 1, 2, 'downloading');
    expect(downloads()[0]).toBe(a);
  });
});

describe('clearFinishedDownloads', () => {
  it('drops every ended run and keeps the running ones in order', () => {
    for (const id of ['r1', 'done', 'r2', 'bad', 'stop', 'part']) beginDownload(id, id);
    progress('done', 1, 1, 'completed');
    progress('bad', 0, 1, 'failed');
    progress('stop', 0, 1, 'cancelled');
    progress('part', 1, 2, 'partial');
    clearFinishedDownloads();
    expect(downloads().map((d) => d.batchId)).toEqual(['r1', 'r2']);
  });
});
