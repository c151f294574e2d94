import { describe, expect, it } from 'vitest';
import { batchFixture as b } from '../../test/batches';
import {
  batchDate,
  batchDateChips,
  emptyBatchFilters,
  hasAnyFilter,
  lastSyncTime,
  mergeBatchPages,
  shortBatchId,
} from './batchList';

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).toISOString();
const ids = (list: { id: string }[]) => list.map((x) => x.id);

describe('mergeBatchPages', () => {
  it.each([
    {
      name: 'appends new batches, then sorts newest first',
      shown: [b('a', { createdAt: at(2024, 3, 5) })],
      page: [b('b', { createdAt: at(2024, 3, 6) }), b('c', { createdAt: at(2024, 3, 4) })],
      expected: ['b', 'a', 'c'],
    },
    {
      name: 'ready batches come first whatever their date',
      shown: [b('old-ready', { createdAt: at(2023, 1, 1) })],
      page: [b('new-done', { status: 'DOWNLOADED', createdAt: at(2024, 6, 1) })],
      expected: ['old-ready', 'new-done'],
    },
    {
      name: 'the re-sort can reorder the first page',
      shown: [b('x', { status: 'DOWNLOADED' }), b('y', { status: 'DOWNLOADED', createdAt: at(2024, 1, 1) })],
      page: [b('y', { status: 'READY_FOR_DOWNLOAD', createdAt: at(2024, 1, 1) })],
      expected: ['y', 'x'],
    },
    {
      name: 'equal dates: id descending by character codes (upper case before lower)',
      shown: [b('B'), b('a')],
      page: [b('b'), b('A')],
      expected: ['b', 'a', 'B', 'A'],
    },
    {
      name: 'an unknown status sorts with the non-ready ones',
      shown: [b('u', { status: 'ARCHIVED', createdAt: at(2025, 1, 1) })],
      page: [b('r', { createdAt: at(2020, 1, 1) })],
      expected: ['r', 'u'],
    },
    {
      name: 'an empty page only sorts the shown list',
      shown: [b('a', { createdAt: at(2024, 1, 1) }), b('b', { createdAt: at(2024, 2, 1) })],
      page: [],
      expected: ['b', 'a'],
    },
  ])('$name', ({ shown, page, expected }) => {
    expect(ids(mergeBatchPages(shown, page))).toEqual(expected);
  });

  it('a repeated batch is replaced in place by the page record, and the inputs stay untouched', () => {
    const shown = [b('a', { orderCount: 1 }), b('b', { createdAt: at(2024, 3, 1) })];
    const page = [b('a', { orderCount: 9 }), b('c', { createdAt: at(2024, 2, 1) })];
    const shownCopy = structuredClone(shown);
    const merged = mergeBatchPages(shown, page);
    expect(merged.map((x) => [x.id, x.orderCount])).toEqual([
      ['a', 9],
      ['b', 3],
      ['c', 3],
    ]);
    expect(merged[0]).toBe(page[0]);
    expect(shown).toEqual(shownCopy);
    expect(merged).not.toBe(shown);
  });

  it('a page naming one id twice adds it once, with its last record', () => {
    const merged = mergeBatchPages([], [b('a', { orderCount: 1 }), b('a', { orderCount: 2 })]);
    expect(merged.map((x) => [x.id, x.orderCount])).toEqual([['a', 2]]);
  });

  it('the sort is stable for batches equal on every key', () => {
    const first = b('same', { orderCount: 1 });
    const second = b('same', { orderCount: 2 });
    // Duplicate ids in the shown list keep their order.
    expect(mergeBatchPages([first, second], [])).toEqual([first, second]);
  });
});

describe('batchDateChips', () => {
  it.each([
    {
      name: 'no submittedAt: created only',
      batch: { createdAt: at(2024, 3, 5), submittedAt: null },
      expected: [{ key: 'batches.createdOn', date: '2024-03-05' }],
    },
    {
      name: 'submitted the same local day: ready only',
      batch: { createdAt: at(2024, 3, 5, 0, 1), submittedAt: at(2024, 3, 5, 23, 59) },
      expected: [{ key: 'batches.readyOn', date: '2024-03-05' }],
    },
    {
      name: 'another day: ready, then created',
      batch: { createdAt: at(2024, 3, 5, 23, 59), submittedAt: at(2024, 3, 6, 0, 1) },
      expected: [
        { key: 'batches.readyOn', date: '2024-03-06' },
        { key: 'batches.createdOn', date: '2024-03-05' },
      ],
    },
    {
      name: 'an empty submittedAt counts as none',
      batch: { createdAt: at(2024, 12, 31), submittedAt: '' },
      expected: [{ key: 'batches.createdOn', date: '2024-12-31' }],
    },
  ])('$name', ({ batch, expected }) => {
    expect(batchDateChips(batch)).toEqual(expected);
  });

  it('a time stamp that does not read as a time is shown as received', () => {
    expect(batchDate('not a date')).toBe('not a date');
  });
});

describe('small helpers', () => {
  it('lastSyncTime writes the local time of day in the fr-CA way', () => {
    expect(lastSyncTime(new Date(2024, 2, 5, 7, 4, 9).toISOString())).toBe('07 h 04 min 09 s');
    expect(lastSyncTime(new Date(2024, 2, 5, 23, 0, 0).toISOString())).toBe('23 h 00 min 00 s');
  });

  it('shortBatchId keeps 8 characters and adds an ellipsis', () => {
    expect(shortBatchId('0123456789abcdef')).toBe('01234567…');
    expect(shortBatchId('abc')).toBe('abc…');
  });

  it('hasAnyFilter is true as soon as one key is set', () => {
    expect(hasAnyFilter(emptyBatchFilters)).toBe(false);
    expect(hasAnyFilter({ ...emptyBatchFilters })).toBe(false);
    for (const key of Object.keys(emptyBatchFilters)) {
      expect(hasAnyFilter({ ...emptyBatchFilters, [key]: 'x' }), key).toBe(true);
    }
  });
});
