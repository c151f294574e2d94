// The batch road as a studio walks it: settings (download folder, language), the batch list and its
// search, a download, the list of downloads, the history, and the files on disk. The tests share
// one signed-in stack and run in order; each sets the settings it needs itself.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, readFile, readdir, realpath } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startStack, waitFor } from '../lib/stack.mjs';
import { TEXTS, expectClean, expectRail, railLabels, signInByHttp, storeLanguage } from '../lib/page.mjs';

let stack;
before(async () => {
  stack = await startStack();
  await signInByHttp(stack);
});
after(async () => {
  await stack?.stop();
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** Every file below `dir`, as paths relative to it with "/" between names. */
async function filesBelow(dir) {
  const entries = await readdir(dir, { recursive: true, withFileTypes: true });
  return entries
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join('/'))
    .sort();
}

/** The title a batch card carries: its job name, else "Batch " and the id's first eight characters. */
const titleOf = (batch) => batch.jobName ?? `Batch ${batch.id.slice(0, 8)}`;

/** The titles of the batch cards shown, sorted (runs in the page). */
function shownTitles() {
  const list = document.querySelector('ul[aria-label="Available Batches"]');
  return list ? [...list.children].map((li) => li.getAttribute('aria-label')).sort() : [];
}

/** Waits until the batch list shows exactly `titles` (in any order) and no request is running. */
async function expectShown(page, titles) {
  const want = [...titles].sort();
  try {
    await page.waitForFunction((expected) => {
      const section = document.querySelector('section[aria-busy]');
      if (!section || section.getAttribute('aria-busy') !== 'false') return false;
      const list = document.querySelector('ul[aria-label="Available Batches"]');
      const shown = list ? [...list.children].map((li) => li.getAttribute('aria-label')).sort() : [];
      return JSON.stringify(shown) === JSON.stringify(expected);
    }, want);
  } catch {
    // Fall through to the comparison, which names the difference.
  }
  assert.deepEqual(await page.evaluate(shownTitles), want, 'the batch cards shown');
}

test('settings screen: the download folder from the folder dialog, and the language, saved and applied', async () => {
  const { page, harness } = stack;
  const downloads = path.join(stack.root, 'Studio downloads');
  await mkdir(downloads);

  await page.goto(`${harness.pageUrl}#/settings`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: TEXTS.fr.settings }).waitFor();
  // Loaded first: the stored settings would replace a folder picked before they arrive.
  await page.getByRole('button', { name: 'Sauvegarder' }).and(page.locator(':enabled')).waitFor();
  await harness.answerDialog(downloads);
  await page.getByRole('button', { name: 'Dossier de téléchargement' }).click();
  await page.waitForFunction((want) => document.querySelector('input[readonly]')?.value === want, downloads);
  await page.getByLabel('Langue').selectOption('en');
  assert.deepEqual(await railLabels(page), TEXTS.fr.nav, 'nothing changes before saving');

  // Saved, then applied: the language changes once the save has succeeded.
  await page.getByRole('button', { name: 'Sauvegarder' }).click();
  await expectRail(page, TEXTS.en.nav);
  await page.getByRole('heading', { name: TEXTS.en.settings }).waitFor();
  const stored = await harness.invoke('get_settings');
  assert.equal(stored.downloadFolder, downloads);
  assert.equal(stored.language, 'en');

  // Stored: a new start of the page is in English.
  await page.reload({ waitUntil: 'load' });
  await expectRail(page, TEXTS.en.nav);
  await expectClean(stack);
});

/** Every batch the service lists under `filters`, page after page. */
async function allBatches(harness, filters = null) {
  const all = [];
  let cursor = null;
  for (let page = 0; page < 100; page++) {
    const list = await harness.invoke('fetch_batch_list', { cursor, filters });
    all.push(...list.batches);
    if (!list.hasMore) return all;
    cursor = list.nextCursor;
  }
  throw new Error('the listing never ends');
}

test("batch list: the service's batches page by page, narrowed by the search", async () => {
  const { page, harness } = stack;
  await storeLanguage(stack, 'en');
  const firstPage = await harness.invoke('fetch_batch_list', { cursor: null, filters: null });
  const all = await allBatches(harness);
  assert.ok(firstPage.hasMore, 'the demo service lists more than one page');
  assert.ok(all.length > firstPage.batches.length);

  await page.goto(`${harness.pageUrl}#/batches`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Available Batches' }).waitFor();
  await expectShown(page, firstPage.batches.map(titleOf));
  await page.getByRole('button', { name: 'Load more' }).click();
  await expectShown(page, all.map(titleOf));
  assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0, 'no further page');

  // The job name of one batch narrows the list to what the service finds for it.
  const target = all.find((b) => b.jobName);
  assert.ok(target, 'a batch with a job name');
  const query = target.jobName;
  const found = await allBatches(harness, { q: query });
  assert.ok(found.some((b) => b.id === target.id), 'the search finds the batch');
  assert.ok(found.length < firstPage.batches.length, 'the search leaves batches out');
  await page.getByRole('searchbox').fill(query);
  await expectShown(page, found.map(titleOf));

  // Emptied, the box brings the first page back.
  await page.getByRole('searchbox').fill('');
  await expectShown(page, firstPage.batches.map(titleOf));
  await expectClean(stack);
});

test('a download from the batch list: files on disk with their digests, the downloads list, then the history', async () => {
  const { page, harness } = stack;
  const downloads = path.join(stack.root, 'Lab downloads');
  await mkdir(downloads);
  const settings = await harness.invoke('get_settings');
  await harness.invoke('save_settings', {
    settings: { ...settings, downloadFolder: downloads, flatDownloadMode: false, hotFolderEnabled: false, language: 'en' },
  });

  const all = await allBatches(harness);
  // The ready batch with the most files.
  const ready = all.filter((b) => b.status === 'READY_FOR_DOWNLOAD');
  assert.ok(ready.length > 0, 'a batch ready for download');
  const target = ready.reduce((a, b) => (b.itemCount > a.itemCount ? b : a));
  const detail = await harness.invoke('fetch_batch_detail', { batchId: target.id });
  assert.ok(detail.files.length >= 1, 'the batch has files');
  const total = detail.files.length;

  // Its id as the search text leaves its card alone on the screen.
  await page.goto(`${harness.pageUrl}#/batches`, { waitUntil: 'load' });
  await page.getByRole('searchbox').fill(target.id);
  await expectShown(page, [titleOf(target)]);
  const card = page.getByRole('listitem', { name: titleOf(target) });
  await card.getByRole('button', { name: 'Download', exact: true }).click();
  // The run has ended and the service has the batch as downloaded: the card offers a re-download.
  const redownload = card.getByRole('button', { name: 'Re-download' });
  const failure = page.getByRole('alert');
  await redownload.or(failure).waitFor();
  if (await failure.isVisible()) assert.fail(`the download failed: ${await failure.innerText()}`);
  const now = await allBatches(harness, { q: target.id });
  assert.equal(now.find((b) => b.id === target.id)?.status, 'DOWNLOADED');

  // The files in the batch's folder, each with the digest the service gave for it.
  const batchDir = await realpath(path.join(downloads, target.id));
  const expected = detail.files.map((f) => f.suggestedClientPath.replaceAll('\\', '/')).sort();
  assert.deepEqual(await filesBelow(batchDir), expected, 'exactly the batch files, nothing left over');
  let jpegs = 0;
  for (const file of detail.files) {
    const bytes = await readFile(path.join(batchDir, ...file.suggestedClientPath.split(/[\\/]/)));
    const want = detail.checksums[file.filename];
    assert.match(want ?? '', /^[0-9a-fA-F]{64}$/, `${file.filename}: the service gives a digest`);
    assert.equal(sha256(bytes), want.toLowerCase(), `${file.filename}: SHA-256`);
    if (/\.jpe?g$/i.test(file.filename)) {
      assert.deepEqual([...bytes.subarray(0, 2)], [0xff, 0xd8], `${file.filename}: a JPEG file`);
      assert.deepEqual([...bytes.subarray(-2)], [0xff, 0xd9], `${file.filename}: a whole JPEG file`);
      jpegs += 1;
    }
  }
  assert.ok(jpegs > 0, 'the batch holds photographs');

  // The downloads list shows the finished run until the screen is left.
  await page.getByRole('link', { name: TEXTS.en.downloads }).click();
  const entry = page.getByRole('list', { name: 'Active Downloads' }).getByRole('listitem', { name: titleOf(target) });
  await entry.getByText(`${total} / ${total} files`).waitFor();
  assert.equal(await entry.getByRole('progressbar').getAttribute('aria-valuenow'), '100');
  assert.equal(await entry.getByRole('button', { name: 'Cancel' }).count(), 0, 'nothing left to cancel');
  // Its folder opens from the list: the run's own folder, handed to the default handler.
  const openedBeforeList = (await harness.opened()).length;
  await entry.getByRole('button', { name: 'Open Folder' }).click();
  const openedFromList = await waitFor('the downloads list to open the folder', async () => {
    const all = await harness.opened();
    return all.length > openedBeforeList ? all.slice(openedBeforeList) : undefined;
  });
  assert.equal(openedFromList.length, 1);
  assert.equal(await realpath(openedFromList[0]), batchDir);

  // The history has the run, completed, and opens its folder.
  await page.getByRole('link', { name: TEXTS.en.history }).click();
  const row = page.getByRole('list', { name: 'Download History' }).getByRole('listitem', { name: target.id });
  await row.getByText('Completed').waitFor();
  await row.getByText(`${total} / ${total} files`).waitFor();
  const history = await harness.invoke('list_download_history', { limit: 10, offset: 0 });
  assert.equal(history.length, 1);
  assert.equal(history[0].batchId, target.id);
  assert.equal(history[0].status, 'completed');
  assert.equal(history[0].completedFiles, total);
  assert.equal(history[0].failedFiles, 0);
  assert.equal(await realpath(history[0].localPath), batchDir);
  const openedBefore = (await harness.opened()).length;
  await row.getByRole('button', { name: 'Open folder' }).click();
  const opened = await waitFor('the history to open the folder', async () => {
    const all = await harness.opened();
    return all.length > openedBefore ? all.slice(openedBefore) : undefined;
  });
  assert.deepEqual(opened, [history[0].localPath]);

  // Back on the downloads screen the finished run is gone.
  await page.getByRole('link', { name: TEXTS.en.downloads }).click();
  await page.getByText('No active downloads').waitFor();
  await expectClean(stack);
});
