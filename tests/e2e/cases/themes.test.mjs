// Screenshots of the signed-in frame in the light and the dark theme, kept in the build folder.
import assert from 'node:assert/strict';
import { mkdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BUILD_DIR, VIEWPORT, startStack } from '../lib/stack.mjs';
import { TEXTS, expectClean, expectRail, signInByHttp } from '../lib/page.mjs';
import { readPng } from '../lib/png.mjs';

export const SCREENSHOTS = path.join(BUILD_DIR, 'e2e-screenshots');

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

function rgbOf(css) {
  const m = /^rgba?\((\d+), (\d+), (\d+)/.exec(css);
  assert.ok(m, `a colour: ${css}`);
  return m.slice(1, 4).map(Number);
}

const luminance = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

test('the frame in the light and the dark theme: screenshots of the viewport, each in its colours', async () => {
  const { page } = stack;
  await signInByHttp(stack);
  // The settings screen needs nothing from the service, so both pictures show the same content.
  await page.goto(`${stack.harness.pageUrl}#/settings`, { waitUntil: 'load' });
  await expectRail(page, TEXTS.fr.nav);
  await page.getByRole('heading', { name: TEXTS.fr.settings }).waitFor();
  // Loaded: Save is enabled once the stored settings are in the form.
  await page.getByRole('button', { name: 'Sauvegarder' }).and(page.locator(':enabled')).waitFor();
  await mkdir(SCREENSHOTS, { recursive: true });

  const shots = {};
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
    const colours = await page.evaluate(() => ({
      main: getComputedStyle(document.querySelector('main')).backgroundColor,
      rail: getComputedStyle(document.querySelector('nav')).backgroundColor,
    }));
    const file = path.join(SCREENSHOTS, `frame-${scheme}.png`);
    await page.screenshot({ path: file, animations: 'disabled' });

    const bytes = await readFile(file);
    assert.equal((await stat(file)).size, bytes.length);
    assert.ok(bytes.length > 1000, `${file} holds a picture (${bytes.length} bytes)`);
    const png = readPng(bytes);
    assert.deepEqual([png.width, png.height], [VIEWPORT.width, VIEWPORT.height], `${file}: the viewport's size`);

    // The picture shows the theme: the screen's background in the bottom right corner (below the
    // settings) and the rail's at its bottom are the colours the page computed for them.
    const mainPixel = png.pixel(VIEWPORT.width - 4, VIEWPORT.height - 4);
    const railPixel = png.pixel(4, VIEWPORT.height - 4);
    assert.deepEqual(mainPixel, rgbOf(colours.main), `${scheme}: screen background`);
    assert.deepEqual(railPixel, rgbOf(colours.rail), `${scheme}: rail background`);
    shots[scheme] = { mainPixel, railPixel, bytes };
  }

  assert.ok(luminance(shots.dark.mainPixel) < 64, `dark screen background: ${shots.dark.mainPixel}`);
  assert.ok(luminance(shots.light.mainPixel) > 192, `light screen background: ${shots.light.mainPixel}`);
  assert.ok(luminance(shots.dark.railPixel) < luminance(shots.light.railPixel));
  assert.ok(!shots.dark.bytes.equals(shots.light.bytes));
  await expectClean(stack);
});
