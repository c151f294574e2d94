// The upload screen as a studio uses it, in the real page against the harness and the demo
// service: a folder dropped on the window (the drop event sent as the shell sends it), a job
// picked, an upload started, paused and resumed, its end notified; a session the service closed
// restarted from the card; an interrupted one recovered from the panel after a restart. Screenshots
// of the composer, the run card and the recovery panel in light and dark stay in the build folder.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { EventStream } from '../lib/events.mjs';
import { expectClean, signInByHttp } from '../lib/page.mjs';
import { BUILD_DIR, startStack, waitFor } from '../lib/stack.mjs';

const SCREENSHOTS = path.join(BUILD_DIR, 'e2e-screenshots');
const JOB = 'Mariage Martin & Dubois';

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

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

async function photos(folder, count, size) {
  const dir = path.join(stack.root, folder);
  await mkdir(dir, { recursive: true });
  const digests = new Map();
  for (let i = 1; i <= count; i++) {
    const name = `${folder}-${String(i).padStart(2, '0')}.jpg`;
    const bytes = randomBytes(size);
    await writeFile(path.join(dir, name), bytes);
    digests.set(name, sha256(bytes));
  }
  return { dir, digests };
}

async function demo(pathname, init) {
  const response = await fetch(`${stack.serviceUrl}${pathname}`, { ...init, signal: AbortSignal.timeout(60_000) });
  assert.equal(response.status, 200, `${pathname}: HTTP ${response.status}`);
  return response.json();
}
const slowStore = (ms) => demo(`/__demo/upload/slow-store?dripMs=${ms}`, { method: 'POST' });

/** The files of `digests` that the store holds, each once and byte for byte. */
async function expectStoredOnce(digests) {
  const counts = new Map();
  for (const object of await demo('/__demo/upload/stored')) {
    const name = path.basename(object.path).replace(/^asset-\d+-/, '');
    if (!digests.has(name)) continue;
    counts.set(name, (counts.get(name) ?? 0) + 1);
    assert.equal(sha256(await readFile(object.path)), digests.get(name), `${name} byte for byte`);
  }
  assert.deepEqual([...counts.keys()].sort(), [...digests.keys()].sort());
  for (const [name, n] of counts) assert.equal(n, 1, `${name} stored once`);
}

async function setConcurrency(n) {
  const settings = await stack.harness.invoke('get_settings');
  await stack.harness.invoke('save_settings', { settings: { ...settings, uploadConcurrency: n } });
}

async function openUploadScreen() {
  const { page, harness } = stack;
  // A fresh document: a change of the hash alone would keep the page's state of the last test.
  await page.goto('about:blank');
  await page.goto(`${harness.pageUrl}#/upload`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Téléverser des photos' }).waitFor();
}

/** The drop of `paths` on the window, as the shell emits it. */
const drop = (paths) =>
  stack.harness.invoke('plugin:event|emit', { event: 'drag-drop', payload: { paths, position: { x: 200, y: 300 } } });

const card = () => stack.page.getByRole('region', { name: JOB });
const cardState = (text) => card().getByText(text, { exact: true }).waitFor();

async function screenshot(name) {
  await mkdir(SCREENSHOTS, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await stack.page.emulateMedia({ colorScheme: scheme });
    const file = path.join(SCREENSHOTS, `upload-${name}-${scheme}.png`);
    await stack.page.screenshot({ path: file, animations: 'disabled' });
    assert.ok((await stat(file)).size > 1000, `${file} holds a picture`);
  }
  await stack.page.emulateMedia({ colorScheme: 'light' });
}

test('a dropped folder is uploaded to the picked job; pause and resume; the end is notified', async () => {
  const { page, harness } = stack;
  await setConcurrency(2);
  await slowStore(10);
  const set = await photos('page', 4, 200_000);
  await openUploadScreen();

  await page.getByRole('option', { name: new RegExp(JOB) }).click();
  await drop([set.dir]);
  const start = page.getByRole('button', { name: 'Téléverser 4 photos' });
  await start.and(page.locator(':enabled')).waitFor();
  await screenshot('composer');

  // Notifications are for a window in the background.
  await page.evaluate(() => {
    Document.prototype.hasFocus = () => false;
  });
  const from = events.events.length;
  await start.click();
  await cardState('Téléversement en cours');
  await screenshot('run-card');
  await card().getByRole('button', { name: 'Pause' }).click();
  await cardState('En pause');
  await events.next('upload-finished', (p) => p.state === 'paused', { from });

  await slowStore(0);
  await card().getByRole('button', { name: 'Reprendre' }).click();
  await cardState('Terminé');
  const shown = await waitFor('the notification', async () =>
    (await harness.notifications()).find((n) => `${n.title} ${n.body}`.includes(`Téléversement terminé : ${JOB}`)),
  );
  assert.ok(shown);
  await expectStoredOnce(set.digests);
  await expectClean(stack);
});

test('a session closed by the service goes on in a new session from the run card', async () => {
  const { page } = stack;
  await setConcurrency(1);
  await slowStore(10);
  const set = await photos('closed-page', 3, 200_000);
  await openUploadScreen();
  await page.getByRole('option', { name: new RegExp(JOB) }).click();
  await drop([set.dir]);
  const from = events.events.length;
  await page.getByRole('button', { name: 'Téléverser 3 photos' }).and(page.locator(':enabled')).click();
  await events.next('upload-progress', (p) => p.completedFiles >= 1, { from });
  await demo('/__demo/upload/close-sessions', { method: 'POST' });
  await cardState('Session de téléversement fermée');

  await slowStore(0);
  await card().getByRole('button', { name: 'Envoyer le reste dans une nouvelle session' }).click();
  await cardState('Terminé');
  await expectClean(stack);
});

test('an upload interrupted by a killed process is resumed from the recovery panel', async () => {
  const { page } = stack;
  await setConcurrency(1);
  await slowStore(10);
  const set = await photos('recover-page', 4, 200_000);
  const from = events.events.length;
  const { sessionId } = await stack.harness.invoke('start_upload', {
    jobId: 'upl-martin',
    jobName: JOB,
    paths: [...set.digests.keys()].map((name) => path.join(set.dir, name)),
  });
  await events.next('upload-progress', (p) => p.sessionId === sessionId && p.completedFiles >= 1, { from });

  events.close();
  stack.harness.child.child.kill('SIGKILL');
  await stack.harness.child.exited;
  await stack.startHarness();
  events = await EventStream.open(stack.harness);
  await slowStore(0);

  await openUploadScreen();
  const panel = page.getByRole('region', { name: 'Téléversements à reprendre' });
  const row = panel.getByRole('listitem', { name: JOB });
  await row.getByText('Interrompu', { exact: false }).waitFor();
  await screenshot('recovery-panel');
  await row.getByRole('button', { name: 'Reprendre' }).click();
  await events.next('upload-finished', (p) => p.sessionId === sessionId && p.state === 'completed');
  await expectStoredOnce(set.digests);
});
