import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "./ipc";
import { bootstrapFailure, DEFAULT_BOOTSTRAP_STATUS } from "./status";
import { errorText, type BootstrapStatus } from "./types";
import { useBackendEvent } from "./useBackendEvent";

// A start reports each step; the gateway alone may wait 20 s. A start this long silent
// has ended without saying so, and the user gets Retry back.
export const START_STALL_MS = 30_000;

/** A start is under way: neither ready, nor failed, nor waiting for the user. */
export function startRunning(status: BootstrapStatus): boolean {
  return !status.ready && status.phase !== "error" && status.phase !== "bootstrap_required";
}

export interface Bootstrap {
  status: BootstrapStatus;
  /** The backend has told the status at least once (an answer, an event or a failure). */
  known: boolean;
  /** A start or retry call is waiting for its first answer or event. */
  busy: boolean;
  /** The start under way has been silent too long: Retry is offered. */
  stalled: boolean;
  start: () => void;
  retry: () => void;
}

/** The runtime and gateway start as the page follows it. */
export function useBootstrap(): Bootstrap {
  const [status, setStatusState] = useState<BootstrapStatus>(DEFAULT_BOOTSTRAP_STATUS);
  const [known, setKnown] = useState(false);
  const setStatus = useCallback((next: BootstrapStatus) => {
    setStatusState(next);
    setKnown(true);
  }, []);
  const [busy, setBusy] = useState(false);
  const [stalled, setStalled] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    invoke("get_bootstrap_status").then(
      (answer) => alive.current && setStatus(answer),
      (error) => alive.current && setStatus(bootstrapFailure("Runtime check failed", errorText(error))),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const onEvent = (next: BootstrapStatus) => {
    setStatus(next);
    setBusy(false);
  };
  useBackendEvent("bootstrap_progress", onEvent);
  useBackendEvent("bootstrap_done", onEvent);
  useBackendEvent("bootstrap_error", onEvent);

  // Every new status or call restarts the watch.
  const waiting = busy || startRunning(status);
  useEffect(() => {
    setStalled(false);
    if (!waiting) return;
    const timer = setTimeout(() => {
      setStalled(true);
      setBusy(false);
    }, START_STALL_MS);
    return () => clearTimeout(timer);
  }, [status, waiting, attempt]);

  const run = useCallback((cmd: "start_bootstrap" | "retry_bootstrap", failureHeadline: string) => {
    setBusy(true);
    setAttempt((count) => count + 1);
    invoke(cmd).then(
      (answer) => alive.current && setStatus(answer),
      (error) => {
        if (!alive.current) return;
        setStatus(bootstrapFailure(failureHeadline, errorText(error)));
        setBusy(false);
      },
    );
  }, [setStatus]);

  const start = useCallback(() => run("start_bootstrap", "Runtime setup failed"), [run]);
  const retry = useCallback(() => run("retry_bootstrap", "Retry failed"), [run]);

  return { status, known, busy, stalled, start, retry };
}
