import { useEffect, useLayoutEffect, useRef } from "react";

export interface ShortcutActions {
  newChat: () => void;
  focusSearch: () => void;
  /** A reply streams on screen: Escape stops it. */
  streaming: boolean;
  stop: () => void;
}

/** A dialog or popover is open: Escape belongs to it, and the other keys wait. */
function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"]') !== null;
}

/** True while an input method composes: its keys are the IME's, never shortcuts. */
export function composing(event: KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === 229;
}

/** The dashboard's keys: Ctrl+N new chat, Ctrl+K search, Escape stops a streaming reply. */
export function useShortcuts(actions: ShortcutActions) {
  const latest = useRef(actions);
  useLayoutEffect(() => {
    latest.current = actions;
  });

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      // A field that handled the key (the composer's own Escape, the search's) said so.
      if (event.defaultPrevented || composing(event) || dialogOpen()) return;
      const { current } = latest;
      const control = (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey;
      const key = event.key.toLowerCase();
      if (control && key === "n") {
        event.preventDefault();
        current.newChat();
      } else if (control && key === "k") {
        event.preventDefault();
        current.focusSearch();
      } else if (event.key === "Escape" && current.streaming) {
        event.preventDefault();
        current.stop();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
