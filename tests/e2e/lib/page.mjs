// Steps on the page that several tests share.
import assert from 'node:assert/strict';
import { violations, waitFor } from './stack.mjs';

/** Texts of the two catalogues that the tests look for. */
export const TEXTS = {
  fr: {
    loginTitle: 'Connexion à Arvelune',
    loginButton: 'Se connecter',
    nav: ['Téléverser', 'Lots', 'Téléchargements', 'Historique', 'Paramètres'],
    batches: 'Lots',
    downloads: 'Téléchargements',
    history: 'Historique',
    settings: 'Paramètres',
  },
  en: {
    loginTitle: 'Sign in to Arvelune',
    loginButton: 'Sign in',
    nav: ['Upload', 'Batches', 'Downloads', 'History', 'Settings'],
    batches: 'Batches',
    downloads: 'Downloads',
    history: 'History',
    settings: 'Settings',
  },
};

/** Opens the page through the harness; answers the document's response. */
export async function openPage(stack) {
  const response = await stack.page.goto(stack.harness.pageUrl, { waitUntil: 'load' });
  assert.ok(response, 'the page answered');
  assert.equal(response.status(), 200);
  return response;
}

/** The page has logged no error, thrown nothing and broken its policy nowhere. */
export async function expectClean(stack) {
  assert.deepEqual(stack.problems, [], 'console errors or uncaught exceptions');
  assert.deepEqual(await violations(stack.page), [], 'policy violations');
}

/** The navigation rail's link labels, in order. */
export async function railLabels(page) {
  const rail = page.locator('nav');
  await rail.waitFor({ state: 'visible' });
  return rail.getByRole('link').evaluateAll((links) => links.map((a) => a.getAttribute('aria-label')));
}

/** Waits until the rail is visible with exactly `labels`; fails showing the labels it has. */
export async function expectRail(page, labels) {
  await page.locator('nav').waitFor({ state: 'visible' });
  try {
    await page.waitForFunction(
      (want) =>
        JSON.stringify([...document.querySelectorAll('nav a')].map((a) => a.getAttribute('aria-label'))) ===
        JSON.stringify(want),
      labels,
    );
  } catch {
    // Fall through to the comparison, which names the difference.
  }
  assert.deepEqual(await railLabels(page), labels, 'the rail');
}

/**
 * The authorize address that `start_login` handed to the default handler after the first `before`
 * addresses; fails as soon as `login` (the pending call, when given) fails.
 */
export async function authorizeAddress(stack, before = 0, login = null) {
  let failure = null;
  login?.catch((error) => {
    failure = error;
  });
  return waitFor('start_login to open the authorize page', async () => {
    if (failure) throw new Error(`start_login failed: ${failure.message}`);
    const opened = await stack.harness.opened();
    return opened.slice(before).find((a) => a.includes('/api/desktop/auth/authorize?'));
  });
}

/**
 * Signs in without the browser: `start_login` through the harness, and the authorize address
 * fetched here, following its redirect to the loopback callback. Answers the `AuthState`.
 */
export async function signInByHttp(stack) {
  const before = (await stack.harness.opened()).length;
  const login = stack.harness.invoke('start_login');
  const address = await authorizeAddress(stack, before, login);
  const response = await fetch(address, { redirect: 'follow', signal: AbortSignal.timeout(60_000) });
  assert.equal(response.status, 200, 'the callback page answered');
  const state = await login;
  assert.equal(state.isAuthenticated, true);
  return state;
}

/** Stores `language` through the settings commands, keeping every other setting. */
export async function storeLanguage(stack, language) {
  const settings = await stack.harness.invoke('get_settings');
  await stack.harness.invoke('save_settings', { settings: { ...settings, language } });
}
