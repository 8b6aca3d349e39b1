// Stand-in for ./ipc in tests: a scripted backend that records every call and lets
// a test emit events and hold answers back.
import type { BackendEvents, CommandName, CommandResult, EventName, InvokeArgs } from "../protocol";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

class FakeBackend {
  handlers = new Map<string, Handler>();
  calls: Call[] = [];
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  held = new Map<string, Deferred[]>();
  label = "main";
  webBaseUrl: string | undefined = undefined;
  opened: string[] = [];

  reset() {
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
    this.held.clear();
    this.label = "main";
    this.webBaseUrl = undefined;
    this.opened = [];
  }

  /** Answers `cmd` with `value`, or with whatever `value(args)` returns or throws. */
  on<C extends CommandName>(
    cmd: C,
    value: CommandResult<C> | ((args: Record<string, unknown>) => CommandResult<C>),
  ) {
    this.handlers.set(cmd, typeof value === "function" ? (value as Handler) : () => value);
  }

  /** Makes `cmd` fail with `text`. */
  fail(cmd: CommandName, text: string) {
    this.handlers.set(cmd, () => {
      throw text;
    });
  }

  /** Holds calls of `cmd` until the test settles them with release(). */
  hold(cmd: CommandName) {
    this.handlers.set(cmd, () => "__held__");
    this.held.set(cmd, []);
  }

  release<C extends CommandName>(cmd: C, value: CommandResult<C>) {
    const next = this.held.get(cmd)?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    next.resolve(value);
  }

  releaseWithError(cmd: CommandName, text: string) {
    const next = this.held.get(cmd)?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    next.reject(text);
  }

  callsOf(cmd: CommandName): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  emit<N extends EventName>(name: N, payload: BackendEvents[N]) {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const listener of [...set]) if (set.has(listener)) listener(payload);
  }

  listenerCount(name: EventName): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`no fake answer for ${cmd}`);
    let value: unknown;
    try {
      value = handler(args);
    } catch (error) {
      return Promise.reject(error);
    }
    if (value === "__held__") {
      return new Promise((resolve, reject) => this.held.get(cmd)!.push({ resolve, reject }));
    }
    return Promise.resolve(structuredClone(value));
  }
}

export const backend = new FakeBackend();

export function invoke<C extends CommandName>(cmd: C, ...rest: InvokeArgs<C>): Promise<CommandResult<C>> {
  return backend.invoke(cmd, (rest[0] ?? {}) as Record<string, unknown>) as Promise<CommandResult<C>>;
}

export function listen<N extends EventName>(name: N, callback: (payload: BackendEvents[N]) => void): () => void {
  let set = backend.listeners.get(name);
  if (!set) {
    set = new Set();
    backend.listeners.set(name, set);
  }
  const listener = (payload: unknown) => callback(payload as BackendEvents[N]);
  set.add(listener);
  return () => {
    backend.listeners.get(name)?.delete(listener);
  };
}

export function currentWindowLabel(): string {
  return backend.label;
}

export function shellWebBaseUrl(): string | undefined {
  return backend.webBaseUrl;
}

export function openUrl(url: string): Promise<void> {
  backend.calls.push({ cmd: "plugin:opener|open_url", args: { url } });
  backend.opened.push(url);
  return Promise.resolve();
}
