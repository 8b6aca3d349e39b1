import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "./test/fake_ipc";
import { answerFullRefresh, READY, renderWithTheme } from "./test/render";
import { App } from "./App";
import { stepStates } from "./screens/SetupScreen";
import type { BootstrapStatus } from "./types";

vi.mock("./ipc", () => import("./test/fake_ipc"));

const REQUIRED: BootstrapStatus = {
  phase: "bootstrap_required",
  progress: 0,
  headline: "Runtime needed",
  detail: "Prepare the bundled runtime.",
  error: null,
  ready: false,
};

function status(phase: string, extra: Partial<BootstrapStatus> = {}): BootstrapStatus {
  return { ...REQUIRED, phase, ...extra };
}

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

describe("gating", () => {
  it("draws nothing in the pet window whatever the auth and bootstrap state", async () => {
    backend.label = "pet";
    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.on("get_bootstrap_status", READY);
    const { container } = renderWithTheme(<App />);
    await waitFor(() => expect(backend.callsOf("get_bootstrap_status")).toHaveLength(1));
    await act(async () => backend.emit("auth_status_changed", { phase: "signed_out", lastError: null }));
    const drawn = [...container.children].filter((element) => element.tagName !== "STYLE");
    expect(drawn).toHaveLength(1);
    expect(drawn[0].className).toBe("pet-root");
    expect(drawn[0].childNodes).toHaveLength(0);
    expect(document.body.getAttribute("data-window-label")).toBe("pet");
    // The start-up steps still run in the pet window.
    expect(backend.callsOf("get_auth_status")).toHaveLength(1);
  });

  it("labels the body with the window label and removes it when the page goes away", async () => {
    backend.on("get_auth_status", { phase: "signed_out", lastError: null });
    backend.on("get_bootstrap_status", REQUIRED);
    const view = renderWithTheme(<App />);
    expect(document.body.getAttribute("data-window-label")).toBe("main");
    await waitFor(() => expect(backend.listenerCount("auth_status_changed")).toBe(1));
    view.unmount();
    expect(document.body.hasAttribute("data-window-label")).toBe(false);
    for (const name of ["bootstrap_progress", "bootstrap_done", "bootstrap_error", "auth_status_changed"] as const) {
      expect(backend.listenerCount(name)).toBe(0);
    }
  });

  it("shows sign-in before setup, setup before the dashboard", async () => {
    backend.on("get_auth_status", { phase: "signed_out", lastError: null });
    backend.on("get_bootstrap_status", READY);
    renderWithTheme(<App />);
    expect(await screen.findByRole("button", { name: /Sign in with Google/ })).toBeEnabled();

    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.on("get_bootstrap_status", REQUIRED);
    await act(async () => backend.emit("bootstrap_progress", REQUIRED));
    await act(async () => backend.emit("auth_status_changed", { phase: "signed_in", lastError: null }));
    expect(await screen.findByText("First Launch Setup")).toBeInTheDocument();

    await act(async () => backend.emit("bootstrap_done", READY));
    expect(await screen.findByText("Quillfen AI")).toBeInTheDocument();
  });

  it("re-reads the auth status on signed_in and trusts only the answer", async () => {
    backend.on("get_auth_status", { phase: "signed_out", lastError: null });
    backend.on("get_bootstrap_status", READY);
    renderWithTheme(<App />);
    await screen.findByRole("button", { name: /Sign in with Google/ });

    backend.hold("get_auth_status");
    await act(async () => backend.emit("auth_status_changed", { phase: "signed_in", lastError: null }));
    expect(backend.callsOf("get_auth_status")).toHaveLength(2);
    // The event alone does not sign the user in.
    expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeInTheDocument();

    await act(async () => backend.release("get_auth_status", { phase: "signed_in", lastError: null }));
    expect(await screen.findByText("Quillfen AI")).toBeInTheDocument();
  });

  it("returns to the sign-in screen on a signed_out event and stores other payloads as they are", async () => {
    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.on("get_bootstrap_status", READY);
    renderWithTheme(<App />);
    await screen.findByText("Quillfen AI");
    await act(async () =>
      backend.emit("auth_status_changed", { phase: "auth_error", lastError: "state mismatch" }),
    );
    expect(await screen.findByText("state mismatch")).toBeInTheDocument();
    expect(backend.callsOf("get_auth_status")).toHaveLength(1);
  });

  it("turns a failing auth check into auth_error shown on the sign-in screen", async () => {
    backend.fail("get_auth_status", "token file unreadable");
    backend.on("get_bootstrap_status", READY);
    renderWithTheme(<App />);
    expect(await screen.findByText("token file unreadable")).toBeInTheDocument();
  });
});

describe("first-launch setup", () => {
  beforeEach(() => backend.on("get_auth_status", { phase: "signed_in", lastError: null }));

  it("shows a failing runtime check as an error with a retry", async () => {
    backend.fail("get_bootstrap_status", "probe crashed");
    renderWithTheme(<App />);
    expect(await screen.findByText("Runtime check failed")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry Setup" })).toBeEnabled();
  });

  it("reports a failing start as Runtime setup failed, then Retry failed", async () => {
    backend.on("get_bootstrap_status", REQUIRED);
    backend.fail("start_bootstrap", "disk full");
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Prepare Runtime" }));

    expect(await screen.findByText("Runtime setup failed")).toBeInTheDocument();
    expect(screen.getAllByText("disk full")).toHaveLength(2); // detail and the red error line
    expect(screen.getByText("error")).toBeInTheDocument(); // the phase badge

    backend.fail("retry_bootstrap", "still full");
    await userEvent.click(screen.getByRole("button", { name: "Retry Setup" }));
    expect(await screen.findByText("Retry failed")).toBeInTheDocument();
    expect(screen.getAllByText("still full")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Retry Setup" })).toBeEnabled();
  });

  it("stays busy after a successful start until a bootstrap event arrives", async () => {
    backend.on("get_bootstrap_status", REQUIRED);
    backend.on("start_bootstrap", REQUIRED);
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Prepare Runtime" }));
    expect(await screen.findByRole("button", { name: "Starting..." })).toBeDisabled();

    await act(async () =>
      backend.emit("bootstrap_progress", status("bootstrap_installing", { progress: 40, headline: "Copying" })),
    );
    expect(screen.getByRole("button", { name: "Working..." })).toBeDisabled();
    expect(screen.getByText("40%")).toBeInTheDocument();
    expect(screen.getByText("bootstrap installing")).toBeInTheDocument();

    await act(async () => backend.emit("bootstrap_error", status("error", { error: "node missing" })));
    expect(screen.getByRole("button", { name: "Retry Setup" })).toBeEnabled();
    expect(screen.getByText("node missing")).toBeInTheDocument();
  });

  it.each([
    ["bootstrap_required", false, ["pending", "pending", "pending", "pending"]],
    ["bootstrap_downloading", false, ["current", "pending", "pending", "pending"]],
    ["bootstrap_configuring", false, ["done", "done", "current", "pending"]],
    ["gateway_starting", false, ["done", "done", "done", "current"]],
    ["error", false, ["pending", "pending", "pending", "pending"]],
    ["bootstrap_required", true, ["done", "done", "done", "done"]],
  ])("marks the step tiles for phase %s (ready %s)", async (phase, ready, expected) => {
    expect(stepStates(status(phase, { ready }))).toEqual(expected);
    if (ready) return;
    backend.on("get_bootstrap_status", status(phase));
    renderWithTheme(<App />);
    await screen.findByText("First Launch Setup");
    await waitFor(() =>
      expect([1, 2, 3, 4].map((n) => screen.getByTestId(`setup-step-${n}`).dataset.state)).toEqual(expected),
    );
  });
});

describe("sign-in screen", () => {
  beforeEach(() => backend.on("get_bootstrap_status", REQUIRED));

  it("sends the web origin without trailing slashes and opens the returned page", async () => {
    backend.webBaseUrl = "http://127.0.0.1:4321///";
    backend.on("get_auth_status", { phase: "signed_out", lastError: null });
    backend.on("start_desktop_sign_in", {
      signinUrl: "http://127.0.0.1:4321/signin?desktop=1&port=5&state=abc",
      port: 5,
      state: "abc",
    });
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByRole("button", { name: /Sign in with Google/ }));
    await waitFor(() => expect(backend.opened).toHaveLength(1));
    expect(backend.callsOf("start_desktop_sign_in")[0].args).toEqual({ signinBaseUrl: "http://127.0.0.1:4321" });
    expect(backend.opened[0]).toBe("http://127.0.0.1:4321/signin?desktop=1&port=5&state=abc");
  });

  it("stays disabled while the browser sign-in is pending", async () => {
    backend.on("get_auth_status", { phase: "pending_browser_auth", lastError: null });
    renderWithTheme(<App />);
    const button = await screen.findByRole("button", { name: /Waiting for browser\.\.\./ });
    expect(button).toBeDisabled();
  });

  it("shows a failed start as Google sign-in failed beside the stored auth error", async () => {
    backend.on("get_auth_status", { phase: "auth_error", lastError: "previous attempt expired" });
    backend.fail("start_desktop_sign_in", "Desktop signin base URL is empty.");
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByRole("button", { name: /Sign in with Google/ }));
    expect(await screen.findByText("Google sign-in failed: Desktop signin base URL is empty.")).toBeInTheDocument();
    expect(screen.getByText("previous attempt expired")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeEnabled();
    expect(backend.opened).toHaveLength(0);
  });

  it("shows the logo and the product texts", async () => {
    backend.on("get_auth_status", { phase: "signed_out", lastError: null });
    renderWithTheme(<App />);
    expect(await screen.findByAltText("quillfen logo")).toBeInTheDocument();
    expect(screen.getByAltText("quillfen white logo")).toBeInTheDocument();
    expect(screen.getByText("Sign in to start using your desktop AI assistant")).toBeInTheDocument();
    expect(screen.getByText("Quillfen desktop assistant")).toBeInTheDocument();
  });
});

describe("sign-out", () => {
  it("returns to the sign-in screen, or shows the failure as an auth error", async () => {
    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.on("get_bootstrap_status", READY);
    backend.on("get_openclaw_connection", { api_url: "", api_key: "" });
    backend.hold("get_account_profile");
    backend.fail("sign_out", "could not remove token");
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Account" }));
    const dialog = await screen.findByRole("dialog");
    await userEvent.click(within(dialog).getByText("Log Out"));
    expect(await screen.findByText("could not remove token")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeEnabled();
  });
});
