// The page under its policy, its texts in both languages.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startStack, violations } from '../lib/stack.mjs';
import { TEXTS, expectClean, expectRail, openPage, signInByHttp, storeLanguage } from '../lib/page.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

test('the policy is enforced: an inline script is refused and reported', async () => {
  // Shows that the checks above can see a violation at all.
  const { page } = stack;
  await openPage(stack);
  await page.getByRole('heading', { name: TEXTS.fr.loginTitle }).waitFor();
  const ran = await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script); // an admitted inline script would run right here
    return window.__inlineRan === true;
  });
  assert.equal(ran, false, 'the inline script did not run');
  await page.waitForFunction(() => window.__e2eViolations.length > 0);
  const seen = await violations(page);
  assert.equal(seen.length, 1, `one violation: ${JSON.stringify(seen)}`);
  assert.match(seen[0], /^script-src/);
  // The console reports it as an error too, which the other checks would catch.
  const reported = stack.problems.filter((p) => p.includes('Content Security Policy'));
  assert.equal(reported.length, 1, JSON.stringify(stack.problems));
  stack.problems.splice(stack.problems.indexOf(reported[0]), 1);
});

test('the page loads under its policy with no console error; the stored language sets the texts of the sign-in screen and the rail', async () => {
  const { page } = stack;
  const response = await openPage(stack);

  // Served under the configured policy, with the page's script admitted by 'self' or its hash only.
  const policy = (await response.allHeaders())['content-security-policy'];
  assert.ok(policy, 'the document carries a Content-Security-Policy header');
  const scriptSrc = policy.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src '));
  assert.ok(scriptSrc, `script-src in ${policy}`);
  assert.match(scriptSrc, /'self'/);
  assert.match(scriptSrc, /'sha256-[A-Za-z0-9+/]{43}='/);
  assert.doesNotMatch(scriptSrc, /'unsafe-inline'|'unsafe-eval'/);

  // Started: the sign-in screen in French, the fallback language, with nothing stored yet.
  await page.getByRole('heading', { name: TEXTS.fr.loginTitle }).waitFor();
  await page.getByRole('button', { name: TEXTS.fr.loginButton }).waitFor();
  assert.equal(await page.evaluate(() => typeof window.__ARVELUNE__?.invoke), 'function');
  await expectClean(stack);

  // The stored language is read at start: English after a reload.
  await storeLanguage(stack, 'en');
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('heading', { name: TEXTS.en.loginTitle }).waitFor();
  await page.getByRole('button', { name: TEXTS.en.loginButton }).waitFor();
  assert.equal(await page.getByText(TEXTS.fr.loginTitle).count(), 0);
  await expectClean(stack);

  // Signed in, the frame's rail is in the stored language too, and follows a change of it.
  await signInByHttp(stack);
  await page.reload({ waitUntil: 'load' });
  await expectRail(page, TEXTS.en.nav);
  await storeLanguage(stack, 'fr');
  await page.reload({ waitUntil: 'load' });
  await expectRail(page, TEXTS.fr.nav);
  await expectClean(stack);
});
