// Self-update meeting the upload screen: an update that is ready waits while photos sit in the
// page's queue (the page holds it through the hold handshake), counts down once the queue is
// emptied, and then starts the stand-in installer, which ends the harness.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { signInByHttp } from '../lib/page.mjs';
import { startStack, waitFor } from '../lib/stack.mjs';
import { demo, drop } from '../lib/uploads.mjs';

// Every update time constant at half its value: the first check 5 s after start, a busy program
// asked again every 15 s, a countdown of 7.5 s. The demo service holds the installer's download
// until the test releases it, once the back end holds the update for the queued photos: the update
// cannot be ready (and install) before, however slow the machine.
const UPDATE_SCALE = 0.5;

let stack;
before(async () => {
  stack = await startStack({ updateScale: UPDATE_SCALE });
});
after(async () => {
  await stack?.stop();
});

test('an update waits while the queue holds photos, counts down once it is empty, then installs', async () => {
  const { page, harness } = stack;
  await signInByHttp(stack);
  const dir = path.join(stack.root, 'queued');
  await mkdir(dir);
  for (const name of ['q-01.jpg', 'q-02.jpg']) await writeFile(path.join(dir, name), 'photo bytes');

  await page.goto(`${harness.pageUrl}#/upload`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Téléverser des photos' }).waitFor();
  // The screen hears drops once its listener is registered, a round trip after it shows: a drop
  // sent before that is lost, so it is sent again until the queue has it (the queue keeps a path
  // once, however often it comes).
  const queued = page.getByRole('button', { name: 'Téléverser 2 photos' });
  // The page's hold for the queued photos, answered: the back end holds the update from then on.
  const held = page.waitForResponse(
    (response) => {
      const request = response.request();
      if (!request.url().includes('/invoke')) return false;
      const body = request.postDataJSON();
      return body?.cmd === 'set_app_update_hold' && body.args?.hold === true;
    },
    { timeout: 0 },
  );
  await waitFor('the dropped folder in the queue', async () => {
    await drop(stack, [dir]);
    try {
      await queued.waitFor({ timeout: 2_000 });
      return true;
    } catch {
      return undefined;
    }
  });

  assert.deepEqual(await (await held).json(), { ok: true, value: null });
  await demo(stack, '/__demo/update/release-installer', { method: 'POST' });

  const banner = page.getByRole('status').filter({ hasText: 'Arvelune Desktop' });
  await banner.getByText('La version 9.0.0 de Arvelune Desktop est prête', { exact: false }).waitFor({ timeout: 60_000 });
  // Held: it keeps waiting, and the installer has not run.
  await page.waitForTimeout(UPDATE_SCALE * 30_000 + 1_000);
  await banner.getByText('est prête', { exact: false }).waitFor();
  await assert.rejects(readFile(stack.updateReport), { code: 'ENOENT' });

  await page.getByRole('button', { name: 'Vider la file' }).click();
  await banner.getByText("La version 9.0.0 de Arvelune Desktop s'installe dans", { exact: false }).waitFor({ timeout: 60_000 });

  const report = await waitFor('the installer to run', async () => {
    try {
      return await readFile(stack.updateReport, 'utf8');
    } catch {
      return undefined;
    }
  });
  assert.match(report, /arg:\/UPDATE/);
  assert.equal((await harness.child.exited).code, 0, 'the harness ends once the installer started');
});
