import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { currentWindowLabel, invoke } from "./ipc";
import { useBackendEvent } from "./useBackendEvent";
import { useBootstrap } from "./useBootstrap";
import { authFailure } from "./status";
import type { DesktopAuthStatus } from "./types";
import { errorText } from "./types";
import { SignInScreen } from "./screens/SignInScreen";
import { SetupScreen } from "./screens/SetupScreen";
import { AppFrame } from "./AppFrame";

// The sign-in and setup screens come with the first bundle; the dashboard's code loads
// apart, in the main window only, while the first answers are awaited.
const loadDashboard = () => import("./dashboard/Dashboard");
const Dashboard = lazy(() => loadDashboard().then((module) => ({ default: module.Dashboard })));

/** Before the first answer nobody knows whether the user is signed in. */
const CHECKING: DesktopAuthStatus = { phase: "checking", lastError: null };

export function App() {
  // The label is known synchronously: reading it before the first paint keeps the
  // pet window from flashing the sign-in screen.
  const [windowLabel, setWindowLabel] = useState(() => currentWindowLabel());
  const [authStatus, setAuthStatus] = useState<DesktopAuthStatus>(CHECKING);
  const bootstrap = useBootstrap();
  // The setup screen gates the first start only. Once the dashboard was shown, a
  // gateway restart or failure is reported inside it, keeping what the user was doing.
  const [dashboardShown, setDashboardShown] = useState(false);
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
    return () => {
      alive.current = false;
    };
  }, [readAuthStatus]);

  // Fetched and compiled while the backend checks the sign-in and the runtime, instead
  // of after: a signed-in start shows the dashboard as soon as both answer.
  useEffect(() => {
    if (windowLabel === "main") void loadDashboard();
  }, [windowLabel]);

  useBackendEvent("auth_status_changed", (status) => {
    // A sign-in is confirmed by asking again, not by trusting the event.
    if (status.phase === "signed_in") readAuthStatus();
    else setAuthStatus(status);
  });

  const signOut = useCallback(() => {
    invoke("sign_out").then(
      (status) => alive.current && setAuthStatus(status),
      (error) => alive.current && setAuthStatus(authFailure(errorText(error))),
    );
  }, []);

  const signedIn = authStatus.phase === "signed_in";
  if (signedIn && bootstrap.status.ready && !dashboardShown && windowLabel !== "pet") setDashboardShown(true);

  if (windowLabel === "pet") return <div className="pet-root" />;
  if (authStatus.phase === CHECKING.phase) return <AppFrame />;
  if (!signedIn) {
    return <SignInScreen authPhase={authStatus.phase} lastError={authStatus.lastError ?? undefined} />;
  }
  if (dashboardShown || bootstrap.status.ready) {
    return (
      <Suspense fallback={<AppFrame />}>
        <Dashboard onSignOut={signOut} bootstrap={bootstrap} />
      </Suspense>
    );
  }
  if (!bootstrap.known) return <AppFrame />;
  return (
    <SetupScreen
      status={bootstrap.status}
      busy={bootstrap.busy}
      stalled={bootstrap.stalled}
      onStart={bootstrap.start}
      onRetry={bootstrap.retry}
    />
  );
}
