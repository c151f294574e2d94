// Steps the upload tests share: photos of random bytes on disk, the demo service's upload controls
// and what its object store received, and the upload worker count.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/**
 * Writes `count` photos of `size` random bytes into a new folder `folder` of the stack's temp
 * folder; answers the folder, the digests by file name, and a function from a name to its path.
 */
export async function photos(stack, folder, count, size) {
  const dir = path.join(stack.root, folder);
  await mkdir(dir, { recursive: true });
  const digests = new Map();
  for (let i = 1; i <= count; i++) {
    const name = `${folder}-${String(i).padStart(2, '0')}.jpg`;
    const bytes = randomBytes(size);
    await writeFile(path.join(dir, name), bytes);
    digests.set(name, sha256(bytes));
  }
  return { dir, digests, file: (name) => path.join(dir, name), paths: () => [...digests.keys()].map((n) => path.join(dir, n)) };
}

/** A call to the demo service; answers its JSON. */
export async function demo(stack, pathname, init) {
  const response = await fetch(`${stack.serviceUrl}${pathname}`, { ...init, signal: AbortSignal.timeout(60_000) });
  assert.equal(response.status, 200, `${pathname}: HTTP ${response.status}`);
  return response.json();
}

/**
 * From now on the store reads `skip` bodies whole, and each later one only up to `afterBytes`
 * bytes: it then holds it, answering nothing until `releaseStore` cuts it (a client that gives the
 * transfer up, by a pause or a kill, moves on, but its connection stays held until then). A run so
 * stops at a known point, however fast or slow the machine: hold what the step under test needs,
 * never race it; and release what was held.
 *
 * Runs `steps` while the store holds, and releases it once they end, however they end, so that a
 * failed case leaves nothing held for the next one; `steps` may release it earlier themselves.
 * Answers what `steps` answer. A failed release is reported unless `steps` failed first.
 */
export async function holdingStore(stack, { afterBytes = 64 * 1024, skip = 0 } = {}, steps) {
  await demo(stack, `/__demo/upload/hold-store?afterBytes=${afterBytes}&skip=${skip}`, { method: 'POST' });
  let done = false;
  try {
    const answer = await steps();
    done = true;
    return answer;
  } finally {
    await releaseStore(stack).catch((error) => {
      if (done) throw error;
    });
  }
}

/** Holds no more, and cuts the bodies held: their transfers fail and are sent again, whole. */
export const releaseStore = (stack) => demo(stack, '/__demo/upload/release-store', { method: 'POST' });

/** The drop of `paths` on the window, as the shell emits it. */
export const drop = (stack, paths) =>
  stack.harness.invoke('plugin:event|emit', { event: 'drag-drop', payload: { paths, position: { x: 200, y: 300 } } });

/** Every upload session at the demo service stops accepting files. */
export const closeSessions = (stack) => demo(stack, '/__demo/upload/close-sessions', { method: 'POST' });

/** What the store accepted for the files of `digests`: file name to the list of objects. */
export async function storedFor(stack, digests) {
  const byName = new Map();
  for (const object of await demo(stack, '/__demo/upload/stored')) {
    const name = path.basename(object.path).replace(/^asset-\d+-/, '');
    if (!digests.has(name)) continue;
    byName.set(name, [...(byName.get(name) ?? []), object]);
  }
  return byName;
}

/** Each file of `digests` arrived exactly once, as it is on disk; answers the objects by name. */
export async function expectEachStoredOnce(stack, digests) {
  const byName = await storedFor(stack, digests);
  assert.deepEqual([...byName.keys()].sort(), [...digests.keys()].sort(), 'the files the store received');
  for (const [name, objects] of byName) {
    assert.equal(objects.length, 1, `${name} was stored once`);
    assert.equal(objects[0].contentType, 'image/jpeg');
    assert.equal(sha256(await readFile(objects[0].path)), digests.get(name), `${name} byte for byte`);
  }
  return byName;
}

/** Stores the upload worker count, keeping every other setting. */
export async function setConcurrency(stack, n) {
  const settings = await stack.harness.invoke('get_settings');
  await stack.harness.invoke('save_settings', { settings: { ...settings, uploadConcurrency: n } });
}
