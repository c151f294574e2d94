// Child processes of a test: started with a clean environment of temp folders, awaited until they
// print their ready line, and always stopped — by the test's own cleanup, or at the latest when
// this process exits.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

const running = new Set();

process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)));
}

/** Bound of the wait for a ready line: a guard against a hang, not a timing assertion. */
const READY_LIMIT_MS = 60_000;
const STOP_GRACE_MS = 5_000;

export class Child {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.stderr = '';
    this.exited = once(child, 'exit').then(([code, signal]) => {
      running.delete(child);
      return { code, signal };
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      // Keep the tail for failure messages.
      this.stderr = (this.stderr + text).slice(-20_000);
    });
  }

  get pid() {
    return this.child.pid;
  }

  /** SIGTERM, then SIGKILL if it has not ended after a grace period; answers the exit. */
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.child.kill('SIGKILL');
        resolve();
      }, STOP_GRACE_MS);
    });
    await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    return this.exited;
  }
}

/**
 * Starts `command` and waits for a line of its standard output that matches `ready`; answers the
 * child and the match. Fails (and stops the child) when it exits or stays silent first.
 */
export async function startProcess(name, command, args, { env, cwd, ready }) {
  const child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const handle = new Child(name, child);
  const spawned = once(child, 'spawn').then(
    () => null,
    (error) => error,
  );

  const lines = createInterface({ input: child.stdout });
  let timer;
  try {
    const match = await new Promise((resolve, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${name} printed no ready line within ${READY_LIMIT_MS} ms`)),
        READY_LIMIT_MS,
      );
      spawned.then((error) => error && reject(new Error(`${name} could not start: ${error.message}`)));
      lines.on('line', (line) => {
        const m = ready.exec(line);
        if (m) resolve(m);
      });
      handle.exited.then(({ code, signal }) =>
        reject(new Error(`${name} ended before it was ready (code ${code}, signal ${signal}): ${handle.stderr}`)),
      );
    });
    // Later output is not needed, but the pipe must keep draining.
    child.stdout.resume();
    return { child: handle, match };
  } catch (error) {
    await handle.stop();
    throw error;
  } finally {
    clearTimeout(timer);
  }
}
