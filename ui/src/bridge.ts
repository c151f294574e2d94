// The only module that knows how the page reaches the back end: the shell (the desktop window or
// the test harness) injects `window.__ARVELUNE__` before any page script runs. Everything else in
// the page calls the functions below.

export type EventHandler = (payload: unknown) => void;

export interface ArveluneBridge {
  /** Resolves with the command's answer; rejects with the failure text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the subscription is registered, with the function that ends it. */
  listen(event: string, handler: EventHandler): Promise<() => void | Promise<void>>;
}

declare global {
  interface Window {
    __ARVELUNE__?: ArveluneBridge;
  }
}

export type UnlistenFn = () => void;

function bridge(): ArveluneBridge {
  const b = window.__ARVELUNE__;
  if (!b) throw new Error('Arvelune bridge not available');
  return b;
}

/**
 * Calls a command (application command, or service command "plugin:<service>|<command>").
 * Commands without arguments receive an empty record, as the dispatcher expects.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * Subscribes to a back-end or window event. The returned function ends the subscription; calling it
 * again does nothing.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<UnlistenFn> {
  const off = await bridge().listen(event, (payload) => handler(payload as T));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    try {
      // The shell's unlisten may be asynchronous; a failure there leaves nothing for the page to do.
      void Promise.resolve(off()).catch(() => undefined);
    } catch {
      /* see above */
    }
  };
}

/** Ends a subscription made by `listen`, if there is one. */
export function unlisten(fn: UnlistenFn | null | undefined): void {
  fn?.();
}

// Dialog service.

/** Asks a yes/no question in the native dialog: true for OK, false for Cancel. */
export async function confirm(message: string): Promise<boolean> {
  const answer = await invoke<unknown>('plugin:dialog|confirm', { message });
  return answer === true;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
}

/** The native open dialog: a list of paths, one path, or null when cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const answer = await invoke<unknown>('plugin:dialog|open', { options });
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string');
  return null;
}

// Notification service.

export type NotificationPermission = 'granted' | 'denied' | 'default';

// The page's own notion of the permission: undecided ("default") until the service has been asked.
// On Windows the permission starts refused without asking, so the first notification there always
// goes through a permission request.
let permission: NotificationPermission | null = null;

function isWindows(): boolean {
  return typeof navigator !== 'undefined' && /Windows/i.test(navigator.userAgent);
}

async function currentPermission(): Promise<NotificationPermission> {
  if (permission === null) {
    if (isWindows()) {
      permission = 'denied';
    } else {
      const granted = await invoke<boolean | null>('plugin:notification|is_permission_granted');
      permission = granted === null || granted === undefined ? 'default' : granted ? 'granted' : 'denied';
    }
  }
  return permission;
}

/** True when desktop notifications are permitted. */
export async function isPermissionGranted(): Promise<boolean> {
  return (await currentPermission()) === 'granted';
}

/** Asks the service for the permission; the answer becomes the page's permission value. */
export async function requestPermission(): Promise<NotificationPermission> {
  const answer = await invoke<unknown>('plugin:notification|request_permission');
  permission =
    answer === 'granted' ? 'granted' : answer === 'denied' ? 'denied' : 'default';
  return permission;
}

/** Shows a desktop notification. */
export async function sendNotification(title: string, options: { body?: string } = {}): Promise<void> {
  await invoke('plugin:notification|notify', { options: { ...options, title } });
}

/** Forgets the cached permission value (tests start each case from a fresh page). */
export function resetNotificationPermissionForTests(): void {
  permission = null;
}
