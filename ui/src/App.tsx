import { useCallback, useEffect, useRef, useState } from "react";
import { currentWindowLabel, invoke } from "./ipc";
import { useBackendEvent } from "./useBackendEvent";
import { authFailure, bootstrapFailure, DEFAULT_BOOTSTRAP_STATUS, SIGNED_OUT } from "./status";
import type { BootstrapStatus, DesktopAuthStatus } from "./types";
import { errorText } from "./types";
import { SignInScreen } from "./screens/SignInScreen";
import { SetupScreen } from "./screens/SetupScreen";
import { Dashboard } from "./dashboard/Dashboard";

export function App() {
  // The label is known synchronously: reading it before the first paint keeps the
  // pet window from flashing the sign-in screen.
  const [windowLabel, setWindowLabel] = useState(() => currentWindowLabel());
  const [bootstrapStatus, setBootstrapStatus] = useState<BootstrapStatus>(DEFAULT_BOOTSTRAP_STATUS);
  const [setupBusy, setSetupBusy] = useState(false);
  const [authStatus, setAuthStatus] = useState<DesktopAuthStatus>(SIGNED_OUT);
  const alive = useRef(true);

  useEffect(() => {
    setWindowLabel(currentWindowLabel());
  }, []);

  useEffect(() => {
    document.body.setAttribute("data-window-label", windowLabel);
    return () => document.body.removeAttribute("data-window-label");
  }, [windowLabel]);

  const readAuthStatus = useCallback(() => {
    invoke("get_auth_status").then(
      (status) => alive.current && setAuthStatus(status),
      (error) => alive.current && setAuthStatus(authFailure(errorText(error))),
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    readAuthStatus();
    invoke("get_bootstrap_status").then(
      (status) => alive.current && setBootstrapStatus(status),
      (error) =>
        alive.current && setBootstrapStatus(bootstrapFailure("Runtime check failed", errorText(error))),
    );
    return () => {
      alive.current = false;
    };
  }, [readAuthStatus]);

  const onBootstrap = (status: BootstrapStatus) => {
    setBootstrapStatus(status);
    setSetupBusy(false);
  };
  useBackendEvent("bootstrap_progress", onBootstrap);
  useBackendEvent("bootstrap_done", onBootstrap);
  useBackendEvent("bootstrap_error", onBootstrap);
  useBackendEvent("auth_status_changed", (status) => {
    // A sign-in is confirmed by asking again, not by trusting the event.
    if (status.phase === "signed_in") readAuthStatus();
    else setAuthStatus(status);
  });

  const runBootstrap = useCallback((cmd: "start_bootstrap" | "retry_bootstrap", failureHeadline: string) => {
    setSetupBusy(true);
    invoke(cmd).then(
      (status) => alive.current && setBootstrapStatus(status),
      (error) => {
        if (!alive.current) return;
        setBootstrapStatus(bootstrapFailure(failureHeadline, errorText(error)));
        setSetupBusy(false);
      },
    );
  }, []);

  const start = useCallback(() => runBootstrap("start_bootstrap", "Runtime setup failed"), [runBootstrap]);
  const retry = useCallback(() => runBootstrap("retry_bootstrap", "Retry failed"), [runBootstrap]);

  const signOut = useCallback(() => {
    invoke("sign_out").then(
      (status) => alive.current && setAuthStatus(status),
      (error) => alive.current && setAuthStatus(authFailure(errorText(error))),
    );
  }, []);

  if (windowLabel === "pet") return <div className="pet-root" />;
  if (authStatus.phase !== "signed_in") {
    return <SignInScreen authPhase={authStatus.phase} lastError={authStatus.lastError ?? undefined} />;
  }
  if (bootstrapStatus.ready) return <Dashboard onSignOut={signOut} />;
  return <SetupScreen status={bootstrapStatus} busy={setupBusy} onStart={start} onRetry={retry} />;
}
