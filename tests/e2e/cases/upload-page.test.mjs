// The upload screen as a studio uses it, in the real page against the harness and the demo
// service: a folder dropped on the window (the drop event sent as the shell sends it), a job
// picked, an upload started, paused and resumed, its end notified; a session the service closed
// restarted from the card; an interrupted one recovered from the panel after a restart. Screenshots
// of the composer, the run card and the recovery panel in light and dark stay in the build folder.
import assert from 'node:assert/strict';
import { mkdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { EventStream } from '../lib/events.mjs';
import { expectClean, signInByHttp } from '../lib/page.mjs';
import { BUILD_DIR, startStack, waitFor } from '../lib/stack.mjs';
import {
  closeSessions,
  drop,
  expectEachStoredOnce,
  holdingStore,
  photos,
  releaseStore,
  setConcurrency,
} from '../lib/uploads.mjs';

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

async function openUploadScreen() {
  const { page, harness } = stack;
  // A fresh document: a change of the hash alone would keep the page's state of the last test.
  await page.goto('about:blank');
  await page.goto(`${harness.pageUrl}#/upload`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Téléverser des photos' }).waitFor();
}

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
  await setConcurrency(stack, 2);
  // Every photo stops part-way at the store and is held there until released after the pause: the
  // run cannot end before Pause is clicked, however slow the machine.
  await holdingStore(stack, {}, async () => {
    const set = await photos(stack, 'page', 4, 200_000);
    await openUploadScreen();

    await page.getByRole('option', { name: new RegExp(JOB) }).click();
    await drop(stack, [set.dir]);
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

    await releaseStore(stack);
    await card().getByRole('button', { name: 'Reprendre' }).click();
    await cardState('Terminé');
    const shown = await waitFor('the notification', async () =>
      (await harness.notifications()).find((n) => `${n.title} ${n.body}`.includes(`Téléversement terminé : ${JOB}`)),
    );
    assert.ok(shown);
    await expectEachStoredOnce(stack, set.digests);
    await expectClean(stack);
  });
});

test('a session closed by the service goes on in a new session from the run card', async () => {
  const { page } = stack;
  await setConcurrency(stack, 1);
  // The first photo arrives whole; the second is held at the store until the session is closed.
  await holdingStore(stack, { skip: 1 }, async () => {
    const set = await photos(stack, 'closed-page', 3, 200_000);
    await openUploadScreen();
    await page.getByRole('option', { name: new RegExp(JOB) }).click();
    await drop(stack, [set.dir]);
    const from = events.events.length;
    await page.getByRole('button', { name: 'Téléverser 3 photos' }).and(page.locator(':enabled')).click();
    await events.next('upload-progress', (p) => p.completedFiles >= 1, { from });
    await closeSessions(stack);
    // Cut, the held photo is sent again and meets the closed session.
    await releaseStore(stack);
    await cardState('Session de téléversement fermée');

    await card().getByRole('button', { name: 'Envoyer le reste dans une nouvelle session' }).click();
    await cardState('Terminé');
    await expectClean(stack);
  });
});

test('an upload interrupted by a killed process is resumed from the recovery panel', async () => {
  const { page } = stack;
  await setConcurrency(stack, 1);
  // The first photo arrives whole; the second is held at the store until after the kill.
  await holdingStore(stack, { skip: 1 }, async () => {
    const set = await photos(stack, 'recover-page', 4, 200_000);
    const from = events.events.length;
    const { sessionId } = await stack.harness.invoke('start_upload', {
      jobId: 'upl-martin',
      jobName: JOB,
      paths: set.paths(),
    });
    await events.next('upload-progress', (p) => p.sessionId === sessionId && p.completedFiles >= 1, { from });

    events.close();
    stack.harness.child.child.kill('SIGKILL');
    await stack.harness.child.exited;
    await stack.startHarness();
    events = await EventStream.open(stack.harness);
    await releaseStore(stack);

    await openUploadScreen();
    const panel = page.getByRole('region', { name: 'Téléversements à reprendre' });
    const row = panel.getByRole('listitem', { name: JOB });
    await row.getByText('Interrompu', { exact: false }).waitFor();
    await screenshot('recovery-panel');
    await row.getByRole('button', { name: 'Reprendre' }).click();
    await events.next('upload-finished', (p) => p.sessionId === sessionId && p.state === 'completed');
    await expectEachStoredOnce(stack, set.digests);
  });
});
