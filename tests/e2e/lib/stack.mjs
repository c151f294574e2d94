// One test's stack: the demo service and the loopback harness on ephemeral ports, a data folder
// and a home of their own in a temp folder, and Debian's Chromium with a new empty profile.
// `startStack()` answers it; `stack.stop()` ends every process and removes the temp folder.
import { mkdtemp, mkdir, rm, access, readFile } from 'node:fs/promises';
import { constants } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startProcess } from './processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..', '..');
export const BUILD_DIR = process.env.BUILD_DIR ? path.resolve(process.env.BUILD_DIR) : path.join(REPO, 'build');
export const HARNESS = path.join(BUILD_DIR, 'tools', 'harness', 'arvelune-harness');
export const DEMO_SERVICE = path.join(BUILD_DIR, 'tools', 'demo-service', 'arvelune-demo-service');
export const CHROMIUM = process.env.ARVELUNE_E2E_CHROMIUM || '/usr/bin/chromium';

export const VIEWPORT = { width: 1280, height: 800 };

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Bound of one harness call: a guard against a hang, generous for a busy machine. */
const CALL_LIMIT_MS = 60_000;

/** Environment of a child: nothing of the user's home, every per-user folder inside `home`. */
function childEnv(home) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    TMPDIR: path.join(home, 'tmp'),
    LANG: 'C.UTF-8',
  };
  return env;
}

async function fetchWithLimit(url, init = {}) {
  const signal = AbortSignal.timeout(CALL_LIMIT_MS);
  return fetch(url, { ...init, signal });
}

/** The harness's HTTP interface (tests/e2e/README.md). */
export class Harness {
  constructor(child, origin, token) {
    this.child = child;
    this.origin = origin;
    this.token = token;
  }

  url(pathname) {
    return `${this.origin}${pathname}${pathname.includes('?') ? '&' : '?'}token=${this.token}`;
  }

  /** The page's address, with the token that sets the harness cookie. */
  get pageUrl() {
    return this.url('/');
  }

  /** Calls a command; answers its value, or throws an Error whose message is the command's failure. */
  async invoke(cmd, args) {
    const body = args === undefined ? { cmd } : { cmd, args };
    const response = await fetchWithLimit(this.url('/invoke'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`/invoke ${cmd}: HTTP ${response.status}: ${await response.text()}`);
    const answer = await response.json();
    if (!answer.ok) {
      const error = new Error(answer.error);
      error.commandFailure = answer.error;
      throw error;
    }
    return answer.value;
  }

  /** Queues the answer of the next dialog (a path, a list of paths, null, true or false). */
  async answerDialog(answer) {
    const response = await fetchWithLimit(this.url('/dialog'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ answer }),
    });
    if (!response.ok) throw new Error(`/dialog: HTTP ${response.status}`);
  }

  async #list(pathname) {
    const response = await fetchWithLimit(this.url(pathname));
    if (!response.ok) throw new Error(`${pathname}: HTTP ${response.status}`);
    return response.json();
  }

  /** Folders and addresses handed to the default handler, in order. */
  opened() {
    return this.#list('/opened');
  }

  notifications() {
    return this.#list('/notifications');
  }
}

/**
 * Polls `probe` until it answers something other than undefined; answers that. A bound against a
 * hang only (the failure names what was awaited).
 */
export async function waitFor(what, probe, { limitMs = 60_000, everyMs = 50 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

async function executable(file, hint) {
  try {
    await access(file, constants.X_OK);
  } catch {
    throw new Error(`${file} is missing or not executable (${hint})`);
  }
}

/** Records the console errors, uncaught exceptions and policy violations of a page. */
export function watchPage(page) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('crash', () => problems.push('the page crashed'));
  return problems;
}

// Runs before the page's own scripts in every document (through the debugging protocol, so the
// page's policy does not apply to it): records policy violations where the test can read them.
const VIOLATION_RECORDER = `
  Object.defineProperty(window, '__e2eViolations', { value: [], enumerable: false });
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__e2eViolations.push(e.violatedDirective + ' blocked ' + (e.blockedURI || 'inline') +
      (e.sample ? ' (' + e.sample + ')' : ''));
  });
`;

/** The policy violations a page has recorded since it loaded. */
export async function violations(page) {
  return page.evaluate(() => window.__e2eViolations ?? ['violation recorder missing']);
}

/**
 * Starts the demo service, the harness pointed at it and Chromium. `colorScheme`: 'light' or
 * 'dark' for the browser's preference. `updateScale`: when given, the demo service offers an
 * update (its stand-in installer writes `stack.updateReport` when it runs) and the harness runs
 * the update task against it with every time constant multiplied by that factor.
 */
export async function startStack({ colorScheme = 'light', updateScale = null } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'arvelune-e2e-'));
  const home = path.join(root, 'home');
  for (const dir of ['data', 'config', 'cache', 'runtime', 'tmp']) {
    await mkdir(path.join(home, dir), { recursive: true, mode: 0o700 });
  }
  const env = childEnv(home);
  const stack = {
    root,
    dataDir: path.join(root, 'arvelune-data'),
    service: null,
    serviceUrl: null,
    /** Starts a harness on the same data folder (after the previous one ended). */
    startHarness: null,
    /** With `updateScale`: the file the stand-in installer writes when it runs. */
    updateReport: null,
    harness: null,
    context: null,
    page: null,
    problems: [],
    async stop() {
      const errors = [];
      const attempt = async (fn) => {
        try {
          await fn();
        } catch (error) {
          errors.push(error);
        }
      };
      if (this.context) await attempt(() => this.context.close());
      if (this.harness) await attempt(() => this.harness.child.stop());
      if (this.service) await attempt(() => this.service.stop());
      await attempt(() => rm(root, { recursive: true, force: true, maxRetries: 3 }));
      if (errors.length) throw errors[0];
    },
  };

  try {
    await executable(DEMO_SERVICE, 'build the project first: scripts/build');
    await executable(HARNESS, 'build the project first: scripts/build');
    await executable(CHROMIUM, 'Debian package chromium');

    // What the demo store receives goes with the rest of the run's files.
    const uploads = path.join(root, 'uploads');
    const serviceArgs = ['--port', '0', '--upload-dir', uploads];
    if (updateScale !== null) {
      stack.updateReport = path.join(root, 'installer-report.txt');
      serviceArgs.push('--update-report', stack.updateReport);
    }
    const service = await startProcess('demo service', DEMO_SERVICE, serviceArgs, {
      env,
      cwd: root,
      ready: /listening on (http:\/\/127\.0\.0\.1:\d+)\s*$/,
    });
    stack.service = service.child;
    stack.serviceUrl = service.match[1];

    const harnessArgs = ['--data', stack.dataDir, '--api', stack.serviceUrl, '--port', '0'];
    if (updateScale !== null) {
      const key = (await readFile(`${stack.updateReport}.key`, 'utf8')).trim();
      harnessArgs.push('--update-base', stack.serviceUrl, '--update-key', key, '--update-scale', String(updateScale));
    }
    stack.startHarness = async () => {
      const harness = await startProcess(
        'harness',
        HARNESS,
        harnessArgs,
        { env, cwd: root, ready: /^listening (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/ },
      );
      stack.harness = new Harness(harness.child, harness.match[1], harness.match[2]);
      return stack.harness;
    };
    await stack.startHarness();

    const profile = path.join(root, 'chromium-profile');
    await mkdir(profile);
    stack.context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      env: { ...env, DISPLAY: '' },
      viewport: VIEWPORT,
      colorScheme,
      locale: 'fr-CA',
      timeout: 60_000,
    });
    stack.context.setDefaultTimeout(30_000);
    await stack.context.addInitScript({ content: VIOLATION_RECORDER });
    stack.page = stack.context.pages()[0] ?? (await stack.context.newPage());
    stack.problems = watchPage(stack.page);
    return stack;
  } catch (error) {
    await stack.stop().catch(() => {});
    throw error;
  }
}
