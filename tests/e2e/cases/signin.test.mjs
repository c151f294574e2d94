// Sign-in through the service's authorize page in the browser, as a user does it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startStack } from '../lib/stack.mjs';
import { TEXTS, authorizeAddress, expectClean, openPage, expectRail } from '../lib/page.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

/** A tab of the same browser, as the system browser would open it; its `window.close` recorded. */
async function browserTab() {
  const tab = await stack.context.newPage();
  await tab.addInitScript(() => {
    window.close = () => {
      window.__closeAsked = true;
    };
  });
  return tab;
}

/** Checks the authorize address that `start_login` opened; answers its redirect address. */
function checkAuthorizeAddress(address) {
  const url = new URL(address);
  assert.equal(url.origin, stack.serviceUrl);
  assert.equal(url.pathname, '/api/desktop/auth/authorize');
  const q = url.searchParams;
  assert.equal(q.get('response_type'), 'code');
  assert.equal(q.get('code_challenge_method'), 'S256');
  assert.match(q.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
  assert.match(q.get('state'), /^[A-Za-z0-9._~-]{32}$/);
  assert.equal(q.get('scope'), 'desktop:fulfillment desktop:upload');
  const redirect = new URL(q.get('redirect_uri'));
  assert.equal(redirect.hostname, '127.0.0.1');
  assert.equal(redirect.pathname, '/callback');
  return { redirect, state: q.get('state') };
}

test('a callback with a foreign state is refused on the page, and the retry signs in through the authorize page', async () => {
  const { page, harness } = stack;
  await openPage(stack);
  await page.getByRole('button', { name: TEXTS.fr.loginButton }).click();
  await page.getByText('En attente de connexion dans votre navigateur…').waitFor();

  // A redirect that did not come from this sign-in: its state differs.
  const first = checkAuthorizeAddress(await authorizeAddress(stack, 0));
  const forged = new URL(first.redirect);
  forged.searchParams.set('code', 'forged-code');
  forged.searchParams.set('state', `${first.state.slice(0, -1)}${first.state.endsWith('A') ? 'B' : 'A'}`);
  const forgedTab = await browserTab();
  const forgedReply = await forgedTab.goto(forged.href);
  assert.equal(forgedReply.status(), 200, 'the listener answers its page whatever it received');
  await page.getByRole('alert').filter({ hasText: 'State mismatch — possible CSRF attack' }).waitFor();
  await forgedTab.close();
  assert.equal((await harness.invoke('get_auth_state')).isAuthenticated, false);

  // Retry: the real round through the service's authorize page.
  const openedBefore = (await harness.opened()).length;
  await page.getByRole('button', { name: 'Réessayer' }).click();
  const address = await authorizeAddress(stack, openedBefore);
  const second = checkAuthorizeAddress(address);
  assert.notEqual(second.state, first.state, 'every sign-in has its own state');
  assert.notEqual(second.redirect.port, '', 'the listener has a port');

  const tab = await browserTab();
  const reply = await tab.goto(address);
  // The service sent the browser back to this sign-in's listener with a code and the state.
  const landed = new URL(reply.url());
  assert.equal(landed.origin, second.redirect.origin);
  assert.equal(landed.pathname, '/callback');
  assert.equal(landed.searchParams.get('state'), second.state);
  assert.ok(landed.searchParams.get('code'), 'a code came back');
  assert.equal(reply.status(), 200);
  await tab.getByRole('heading', { name: 'Connexion réussie!' }).waitFor();
  await tab.waitForFunction(() => window.__closeAsked === true);
  await tab.close();

  // Back in the page: signed in, the frame with its rail.
  await expectRail(page, TEXTS.fr.nav);
  const state = await harness.invoke('get_auth_state');
  assert.equal(state.isAuthenticated, true);
  assert.ok(state.userId, 'the user comes from the access token');
  assert.ok(state.orgId, 'the organisation comes from the access token');
  assert.equal(state.sessionExpired, false);

  // The sign-in was stored: a new start of the page opens on the frame.
  await page.reload({ waitUntil: 'load' });
  await expectRail(page, TEXTS.fr.nav);
  assert.equal(await page.getByRole('button', { name: TEXTS.fr.loginButton }).count(), 0);
  await expectClean(stack);
});
