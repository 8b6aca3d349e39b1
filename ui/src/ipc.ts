// The only module that knows how the page talks to the GTK shell.
//
// Page -> shell: window.webkit.messageHandlers.quillfen.postMessage(JSON {id, cmd, args}).
// Shell -> page: window.__QUILLFEN__.resolve(id, ok, value) answers a call (value is the
// result, or the error text when ok is false); window.__QUILLFEN__.emit(name, payload)
// delivers an event. The shell also injects the window's label and, when set at run
// time, the web site's origin.

import type { BackendEvents, CommandName, CommandResult, EventName, InvokeArgs } from "./protocol";

export type Unlisten = () => void;
type Listener = (payload: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: string) => void;
}

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __QUILLFEN_LABEL__?: string;
    __QUILLFEN_WEB_BASE_URL__?: string;
    __QUILLFEN__?: {
      resolve(id: number, ok: boolean, value: unknown): void;
      emit(name: string, payload: unknown): void;
    };
    webkit?: { messageHandlers?: { quillfen?: MessageHandler } };
  }
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Listener>>();
let nextId = 1;

window.__QUILLFEN__ = {
  resolve(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(typeof value === "string" ? value : JSON.stringify(value));
  },
  emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    // Copy first: a handler may unsubscribe while we iterate; one removed meanwhile
    // is not called any more.
    for (const listener of [...set]) {
      if (!set.has(listener)) continue;
      try {
        listener(payload);
      } catch (error) {
        console.error(`Event handler for ${name} failed`, error);
      }
    }
  },
};

function messageHandler(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.quillfen;
}

export function invoke<C extends CommandName>(cmd: C, ...rest: InvokeArgs<C>): Promise<CommandResult<C>> {
  const handler = messageHandler();
  if (!handler) {
    return Promise.reject(`Cannot call ${cmd}: the Quillfen shell is not available in this page.`);
  }
  const args = rest[0] ?? {};
  const id = nextId++;
  return new Promise<CommandResult<C>>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
}

/** Subscribes at once; the returned function unsubscribes. */
export function listen<N extends EventName>(name: N, callback: (payload: BackendEvents[N]) => void): Unlisten {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const listener: Listener = (payload) => callback(payload as BackendEvents[N]);
  set.add(listener);
  return () => {
    listeners.get(name)?.delete(listener);
  };
}

export function currentWindowLabel(): string {
  const label = window.__QUILLFEN_LABEL__;
  return typeof label === "string" && label !== "" ? label : "main";
}

/** The web site origin the shell was told to use at run time, if any. */
export function shellWebBaseUrl(): string | undefined {
  const url = window.__QUILLFEN_WEB_BASE_URL__;
  return typeof url === "string" ? url : undefined;
}

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
