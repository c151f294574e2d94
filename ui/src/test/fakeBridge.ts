import type { ArveluneBridge, EventHandler } from '../bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Commands answered by a handler; a thrown value or rejected promise is the failure. */
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

/** Installs a stand-in for the object the shell injects; unknown commands fail as the dispatcher does. */
export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<EventHandler>>();
  const fake: FakeBridge = {
    calls: [],
    handlers,
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  const bridge: ArveluneBridge = {
    invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => {
        set.delete(handler);
      });
    },
  };
  window.__ARVELUNE__ = bridge;
  return fake;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
