import { useEffect, useLayoutEffect, useRef } from "react";
import { listen } from "./ipc";
import type { BackendEvents, EventName } from "./protocol";

/**
 * Calls `handler` for every `name` event while the component is mounted. The latest
 * handler is used, so it may close over fresh state without resubscribing.
 */
export function useBackendEvent<N extends EventName>(name: N, handler: (payload: BackendEvents[N]) => void) {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => listen(name, (payload) => latest.current(payload)), [name]);
}
