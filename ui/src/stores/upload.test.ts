import { afterEach, describe, expect, it, vi } from 'vitest';
import { fileFixture as file, progressFixture, scanFixture as scan } from '../test/uploads';
import { TAKEN_SEQS_LIMIT, useUploadStore } from './upload';

const store = () => useUploadStore.getState();
const paths = () => store().queue.map((f) => f.path);

describe('addScan', () => {
  it('queues new accepted files in arrival order, once per path', () => {
    store().addScan(scan(['/a.jpg', '/b.jpg']));
    store().addScan(scan(['/b.jpg', '/c.jpg', '/c.jpg']));
    expect(paths()).toEqual(['/a.jpg', '/b.jpg', '/c.jpg']);
  });

  it('the same folder dropped twice leaves every list as after the first drop, with the same identities', () => {
    const result = scan(['/d/1.jpg', '/d/2.jpg'], { raw: ['/d/x.cr2'], unreadable: ['/d/locked'] });
    store().addScan(result);
    const before = store();
    store().addScan(result);
    const after = store();
    expect(after.queue).toBe(before.queue);
    expect(after.refused).toBe(before.refused);
    expect(after.takenSeqs).toBe(before.takenSeqs);
  });

  it('merges each refused list on its own: old paths first, a repeated path kept at its first place', () => {
    store().addScan(scan([], { raw: ['/r1.nef'], tooLarge: ['/big.tif'] }));
    const tooLarge = store().refused.tooLarge;
    store().addScan(scan([], { raw: ['/r2.arw', '/r1.nef'], unsupported: ['/doc.pdf', '/doc.pdf'] }));
    expect(store().refused).toEqual({
      raw: ['/r1.nef', '/r2.arw'],
      tooLarge: ['/big.tif'],
      unsupported: ['/doc.pdf'],
      unreadable: [],
    });
    expect(store().refused.tooLarge).toBe(tooLarge);
  });

  it('takes the lease id over even when no file was new; a result without one keeps the same list', () => {
    store().addScan(scan(['/a.jpg'], { holdSeq: 3 }));
    store().addScan(scan(['/a.jpg'], { holdSeq: 7 }));
    const seqs = store().takenSeqs;
    expect(seqs).toEqual([3, 7]);
    store().addScan(scan(['/b.jpg']));
    expect(store().takenSeqs).toBe(seqs);
  });

  it(`keeps the newest ${TAKEN_SEQS_LIMIT} lease ids, dropping the oldest first`, () => {
    for (let seq = 1; seq <= TAKEN_SEQS_LIMIT; seq++) store().addScan(scan([], { holdSeq: seq }));
    expect(store().takenSeqs).toHaveLength(TAKEN_SEQS_LIMIT);
    store().addScan(scan([], { holdSeq: 1000 }));
    const seqs = store().takenSeqs;
    expect(seqs).toHaveLength(TAKEN_SEQS_LIMIT);
    expect(seqs[0]).toBe(2);
    expect(seqs[TAKEN_SEQS_LIMIT - 1]).toBe(1000);
  });

  it.each([
    ['null', null],
    ['a text', '5'],
    ['a negative number', -1],
    ['a fraction', 2.5],
  ])('a lease id that is %s is not taken over: the hold send would be refused for it forever', (_what, holdSeq) => {
    store().addScan({ ...scan(['/a.jpg']), holdSeq } as never);
    expect(store().takenSeqs).toEqual([]);
    expect(paths()).toEqual(['/a.jpg']);
  });

  it('a result with missing lists or entries that are not files adds what it can', () => {
    store().addScan({ accepted: [file('/ok.jpg'), null, { filename: 'no-path' }], raw: ['/r.nef', 3] } as never);
    expect(paths()).toEqual(['/ok.jpg']);
    expect(store().refused).toEqual({ raw: ['/r.nef'], tooLarge: [], unsupported: [], unreadable: [] });
  });

  it('keeps the reason of each unreadable path refused without a failed read, the first code of a path counting', () => {
    store().addScan(
      scan([], {
        unreadable: ['photos/a.jpg', '/d/\uFFFD.jpg', '/mnt/share'],
        unreadableReasons: [
          { path: 'photos/a.jpg', reason: 'PATH_NOT_ABSOLUTE' },
          { path: '/d/\uFFFD.jpg', reason: 'NAME_NOT_UTF8' },
        ],
      }),
    );
    const reasons = store().unreadableReasons;
    store().addScan(
      scan([], { unreadable: ['photos/a.jpg'], unreadableReasons: [{ path: 'photos/a.jpg', reason: 'SOMETHING_NEW' }] }),
    );
    expect(store().unreadableReasons).toBe(reasons);
    store().addScan(scan([], { unreadable: ['b'], unreadableReasons: [{ path: 'b', reason: 'SOMETHING_NEW' }] }));
    expect([...store().unreadableReasons]).toEqual([
      ['photos/a.jpg', 'PATH_NOT_ABSOLUTE'],
      ['/d/\uFFFD.jpg', 'NAME_NOT_UTF8'],
      ['b', 'SOMETHING_NEW'],
    ]);
    expect(store().refused.unreadable).toEqual(['photos/a.jpg', '/d/\uFFFD.jpg', '/mnt/share', 'b']);
  });

  it.each([
    ['without the key', undefined],
    ['with a key that is not a list', 'PATH_NOT_ABSOLUTE'],
    ['with entries that are not path and reason texts', [null, 'x', { path: 'a' }, { reason: 'NAME_NOT_UTF8' }, { path: 1, reason: 'NAME_NOT_UTF8' }]],
  ])('a result %s keeps no reason and the same reasons map', (_what, unreadableReasons) => {
    const before = store().unreadableReasons;
    store().addScan({ ...scan([], { unreadable: ['a'] }), unreadableReasons } as never);
    expect(store().unreadableReasons).toBe(before);
    expect(store().unreadableReasons.size).toBe(0);
    expect(store().refused.unreadable).toEqual(['a']);
  });
});

describe('queue operations', () => {
  it('removeFromQueue and removePaths drop only the named paths; unknown paths change nothing', () => {
    store().addScan(scan(['/a.jpg', '/b.jpg', '/c.jpg', '/d.jpg']));
    store().removeFromQueue('/b.jpg');
    expect(paths()).toEqual(['/a.jpg', '/c.jpg', '/d.jpg']);
    store().removePaths(['/a.jpg', '/d.jpg', '/elsewhere.jpg']);
    expect(paths()).toEqual(['/c.jpg']);
    const queue = store().queue;
    store().removeFromQueue('/zzz.jpg');
    store().removePaths(['/zzz.jpg']);
    expect(store().queue).toBe(queue);
  });

  it('clearQueue empties the queue, the refused lists and their reasons and keeps the lease ids and the left-out list', () => {
    store().addScan(
      scan(['/a.jpg'], {
        raw: ['/r.nef'],
        unreadable: ['/u', 'rel'],
        unreadableReasons: [{ path: 'rel', reason: 'PATH_NOT_ABSOLUTE' }],
        holdSeq: 9,
      }),
    );
    store().setLeftOut([{ name: 'x.jpg', path: '/x.jpg', reason: 'missing' }]);
    const leftOut = store().leftOut;
    store().clearQueue();
    expect(store().queue).toEqual([]);
    expect(store().refused).toEqual({ raw: [], tooLarge: [], unsupported: [], unreadable: [] });
    expect(store().unreadableReasons.size).toBe(0);
    expect(store().takenSeqs).toEqual([9]);
    expect(store().leftOut).toBe(leftOut);
  });
});

describe('setProgress', () => {
  afterEach(() => vi.restoreAllMocks());

  it("notes each snapshot's arrival on the page's clock; no snapshot, no arrival", () => {
    const clock = vi.spyOn(Date, 'now').mockReturnValue(1_000);
    const first = progressFixture({ state: 'waiting', retryInSecs: 60 });
    store().setProgress(first);
    expect(store().progressAt).toBe(1_000);
    clock.mockReturnValue(41_000);
    // Reading the store later changes nothing: only a new snapshot moves the arrival.
    expect(store().progressAt).toBe(1_000);
    store().setProgress({ ...first });
    expect(store().progressAt).toBe(41_000);
    store().setProgress(null);
    expect(store().progressAt).toBeNull();
  });
});
