// The only module that knows how the page talks to the GTK shell.
//
// Page -> shell: window.webkit.messageHandlers.quillfen.postMessage(JSON {id, cmd, args}).
// Shell -> page: window.__QUILLFEN__.resolve(id, ok, value) answers a call (value is the
// result, or the error text when ok is false); window.__QUILLFEN__.emit(name, payload)
// delivers an event.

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
    // Copy first: a handler may unsubscribe while we iterate.
    for (const listener of [...set]) {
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

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = messageHandler();
  if (!handler) {
    return Promise.reject(`Cannot call ${cmd}: the Quillfen shell is not available in this page.`);
  }
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
}

export function listen<T>(name: string, callback: (payload: T) => void): Promise<Unlisten> {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const listener: Listener = (payload) => callback(payload as T);
  set.add(listener);
  return Promise.resolve(() => {
    listeners.get(name)?.delete(listener);
  });
}

export function currentWindowLabel(): string {
  const label = window.__QUILLFEN_LABEL__;
  return typeof label === "string" && label !== "" ? label : "main";
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}
