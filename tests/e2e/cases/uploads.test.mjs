// The upload road driven through the harness's commands against the demo service: a session that
// completes, a pause and a resume, failed files given back, a session the service closed restarted
// in a new one, and a run whose process was killed, recovered at the next start. Every check reads
// what the demo object store received (each file once, byte for byte), the rows through the
// commands, and the events on the harness's event stream.
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { EventStream } from '../lib/events.mjs';
import { signInByHttp } from '../lib/page.mjs';
import { startStack } from '../lib/stack.mjs';
import {
  closeSessions,
  expectEachStoredOnce,
  holdingStore,
  photos,
  releaseStore,
  setConcurrency,
  sha256,
  storedFor,
} from '../lib/uploads.mjs';

const JOB = { jobId: 'upl-martin', jobName: 'Mariage Martin & Dubois' };
const PROGRESS_KEYS = [
  'sessionId', 'jobId', 'jobName', 'state', 'totalFiles', 'completedFiles', 'failedFiles',
  'totalBytes', 'uploadedBytes', 'bytesPerSec', 'etaSecs', 'active', 'retryInSecs', 'error',
];

let stack;
let events;
before(async () => {
  stack = await startStack();
  await signInByHttp(stack);
  events = await EventStream.open(stack.harness);
});
after(async () => {
  events?.close();
  await stack?.stop();
});

const finished = (sessionId, from) => events.next('upload-finished', (p) => p.sessionId === sessionId, { from });
const progressOf = (sessionId, from, accept) =>
  events.next('upload-progress', (p) => p.sessionId === sessionId && accept(p), { from });

test('start_upload: a folder becomes a session whose files reach the store once each, with progress events', async () => {
  await setConcurrency(stack, 8);
  const set = await photos(stack, 'ferry', 6, 40_000);
  await writeFile(path.join(set.dir, 'notes.txt'), 'not a photo');
  const gone = path.join(stack.root, 'no-such-folder');
  const from = events.events.length;

  const answer = await stack.harness.invoke('start_upload', { ...JOB, paths: [set.dir, gone] });
  assert.equal(answer.accepted, 6);
  assert.match(answer.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(answer.refused.accepted, []);
  assert.deepEqual(answer.refused.unsupported, [path.join(set.dir, 'notes.txt')]);
  assert.deepEqual(answer.missing, [set.dir, gone], 'a folder itself and a missing path are listed as missing');

  const end = await finished(answer.sessionId, from);
  assert.deepEqual(end, { sessionId: answer.sessionId, state: 'completed', error: null });
  const first = await progressOf(answer.sessionId, from, (p) => p.state === 'uploading');
  assert.deepEqual(Object.keys(first), PROGRESS_KEYS);
  assert.equal(first.totalFiles, 6);
  const last = await progressOf(answer.sessionId, from, (p) => p.state === 'completed');
  assert.equal(last.completedFiles, 6);
  assert.equal(last.uploadedBytes, 6 * 40_000);
  // The slot is free before "upload-finished" goes out.
  assert.equal(await stack.harness.invoke('current_upload'), null);
  await expectEachStoredOnce(stack, set.digests);

  // Nothing accepted: no session, no sign-in needed, nothing written.
  const none = await stack.harness.invoke('start_upload', { ...JOB, paths: [path.join(set.dir, 'notes.txt')] });
  assert.deepEqual(none, {
    sessionId: null,
    accepted: 0,
    refused: { accepted: [], raw: [], tooLarge: [], unsupported: [path.join(set.dir, 'notes.txt')], unreadable: [] },
    missing: [],
  });
  await assert.rejects(stack.harness.invoke('start_upload', { jobId: '  ', jobName: 'x', paths: [] }), {
    message: 'UPLOAD_NO_JOB',
  });
});

test('pause_upload stops a run as "paused"; resume_upload finishes it without sending a file twice', async () => {
  await setConcurrency(stack, 2);
  // Held part-way at the store until released after the pause: the run cannot end first.
  await holdingStore(stack, {}, async () => {
    const set = await photos(stack, 'pause', 5, 200_000);
    const from = events.events.length;
    const { sessionId } = await stack.harness.invoke('start_upload', { ...JOB, paths: set.paths() });
    await progressOf(sessionId, from, (p) => p.active.some((f) => f.sentBytes > 0));
    assert.equal(await stack.harness.invoke('pause_upload'), null);
    const paused = await finished(sessionId, from);
    assert.deepEqual(paused, { sessionId, state: 'paused', error: null });
    const listed = await stack.harness.invoke('recoverable_uploads');
    assert.equal(listed.find((r) => r.session.id === sessionId)?.session.status, 'paused');

    await releaseStore(stack);
    const again = events.events.length;
    assert.equal(await stack.harness.invoke('resume_upload', { sessionId }), null);
    assert.equal((await finished(sessionId, again)).state, 'completed');
    await expectEachStoredOnce(stack, set.digests);
    await assert.rejects(stack.harness.invoke('resume_upload', { sessionId }), {
      message: 'UPLOAD_NOT_RESUMABLE:completed',
    });
  });
});

test('a file that vanished fails; retry_failed_uploads sends it once it is back', async () => {
  await setConcurrency(stack, 1);
  // The first photo is held at the store until the last one is gone, so the run cannot reach it
  // before.
  await holdingStore(stack, {}, async () => {
    const set = await photos(stack, 'retry', 3, 200_000);
    const names = [...set.digests.keys()];
    const from = events.events.length;
    const { sessionId } = await stack.harness.invoke('start_upload', { ...JOB, paths: names.map(set.file) });
    const last = names[2];
    const bytes = await readFile(set.file(last));
    await rm(set.file(last));
    await releaseStore(stack);
    const end = await finished(sessionId, from);
    assert.deepEqual(end, { sessionId, state: 'partial', error: null });
    assert.deepEqual(await stack.harness.invoke('upload_failed_files', { sessionId }), [
      { filename: last, error: 'file: not found' },
    ]);

    await writeFile(set.file(last), bytes);
    const again = events.events.length;
    assert.equal(await stack.harness.invoke('retry_failed_uploads', { sessionId }), null);
    assert.equal((await finished(sessionId, again)).state, 'completed');
    assert.deepEqual(await stack.harness.invoke('upload_failed_files', { sessionId }), []);
    await expectEachStoredOnce(stack, set.digests);
    await assert.rejects(stack.harness.invoke('retry_failed_uploads', { sessionId }), {
      message: 'UPLOAD_NOT_RETRYABLE:completed',
    });
  });
});

test('a session the service closed is restarted in a new session that sends only what did not arrive', async () => {
  await setConcurrency(stack, 1);
  // The first photo arrives whole; the second is held at the store until the session is closed.
  await holdingStore(stack, { skip: 1 }, async () => {
    const set = await photos(stack, 'closed', 4, 200_000);
    const from = events.events.length;
    const { sessionId } = await stack.harness.invoke('start_upload', { ...JOB, paths: set.paths() });
    await progressOf(sessionId, from, (p) => p.completedFiles >= 1);
    await closeSessions(stack);
    await releaseStore(stack);
    const closed = await finished(sessionId, from);
    assert.equal(closed.state, 'closed');
    assert.equal(closed.error, 'UPLOAD_SESSION_CLOSED:SESSION_NOT_ACCEPTING_UPLOADS');
    const atClose = await progressOf(sessionId, from, (p) => p.state === 'closed');
    assert.ok(atClose.completedFiles >= 1);
    await assert.rejects(stack.harness.invoke('resume_upload', { sessionId }), { message: 'UPLOAD_NOT_RESUMABLE:closed' });

    const again = events.events.length;
    const newId = await stack.harness.invoke('restart_in_new_session', { sessionId });
    assert.notEqual(newId, sessionId);
    assert.equal((await finished(newId, again)).state, 'completed');
    const moved = await progressOf(newId, again, (p) => p.state === 'completed');
    assert.equal(moved.totalFiles, 4 - atClose.completedFiles, 'only the files that did not arrive moved');
    await assert.rejects(stack.harness.invoke('restart_in_new_session', { sessionId }), {
      message: 'UPLOAD_NOT_CLOSED:superseded',
    });

    // Every file arrived intact. With one transfer at a time, at most the file in flight at the
    // close reached the store without its confirmation and was sent again.
    const byName = await storedFor(stack, set.digests);
    assert.deepEqual([...byName.keys()].sort(), [...set.digests.keys()].sort());
    let objects = 0;
    for (const [name, list] of byName) {
      objects += list.length;
      assert.equal(sha256(await readFile(list.at(-1).path)), set.digests.get(name), `${name} byte for byte`);
    }
    assert.ok(objects <= 5, `${objects} objects stored for 4 files`);
  });
});

test('a run whose process was killed is interrupted at the next start and resumes without sending a confirmed file again', async () => {
  await setConcurrency(stack, 1);
  // Two photos arrive whole; the third is held at the store until after the kill.
  await holdingStore(stack, { skip: 2 }, async () => {
    const set = await photos(stack, 'killed', 5, 200_000);
    const from = events.events.length;
    const { sessionId } = await stack.harness.invoke('start_upload', { ...JOB, paths: set.paths() });
    await progressOf(sessionId, from, (p) => p.completedFiles >= 2);
    const confirmed = await storedFor(stack, set.digests);

    events.close();
    stack.harness.child.child.kill('SIGKILL');
    await stack.harness.child.exited;
    await stack.startHarness();
    events = await EventStream.open(stack.harness);

    const listed = await stack.harness.invoke('recoverable_uploads');
    const entry = listed.find((r) => r.session.id === sessionId);
    assert.equal(entry?.session.status, 'interrupted', 'the next start marked the run interrupted');
    assert.ok(entry.counts.completed >= 2);

    await releaseStore(stack);
    assert.equal(await stack.harness.invoke('resume_upload', { sessionId }), null);
    assert.equal((await finished(sessionId, 0)).state, 'completed');
    const byName = await expectEachStoredOnce(stack, set.digests);
    for (const [name, objects] of confirmed) {
      if (objects.length) assert.equal(byName.get(name)[0].assetId, objects[0].assetId, `${name} kept its asset`);
    }
  });
});
