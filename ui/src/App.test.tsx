import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "./test/fake_ipc";
import { answerFullRefresh, READY, renderWithTheme, preloadLazyViews } from "./test/render";
import { App } from "./App";
import { stepStates } from "./screens/SetupScreen";
import { START_STALL_MS } from "./useBootstrap";
import type { BootstrapStatus, ChannelDetail } from "./types";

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

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

afterEach(() => vi.useRealTimers());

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

describe("gateway restarts after the dashboard was shown", () => {
  const RESTARTING = status("gateway_starting", {
    progress: 96,
    headline: "Starting OpenClaw Gateway",
    detail: "Waiting for 127.0.0.1:18789",
  });
  const STOPPED = status("error", {
    headline: "Runtime setup failed",
    detail: "OpenClaw Gateway did not become reachable on 127.0.0.1:18789.",
    error: "OpenClaw Gateway did not become reachable on 127.0.0.1:18789.",
  });
  const TELEGRAM: ChannelDetail = {
    id: "telegram",
    name: "Telegram",
    description: "Chat via your own Telegram Bot.",
    connected: false,
    status: "not_connected",
    lastError: null,
    fields: ["botToken"],
    draft: null,
  };

  beforeEach(() => {
    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.on("get_bootstrap_status", READY);
  });

  function banner() {
    return screen.queryByTestId("gateway-banner");
  }

  it("keeps the tab, the open drawer and the status line while the gateway restarts for a channel", async () => {
    const { fields: _fields, draft: _draft, ...summary } = TELEGRAM;
    backend.on("list_channels", [summary]);
    backend.on("get_channel_detail", TELEGRAM);
    backend.on("verify_channel", { ok: true, status: "verified", message: "Telegram bot @quill_bot verified" });
    backend.hold("connect_channel");
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByText("Channels", { selector: "nav *" }));
    await userEvent.click(await screen.findByRole("button", { name: "Telegram" }));
    const drawer = await screen.findByRole("dialog");
    await userEvent.type(within(drawer).getByLabelText("Bot Token"), "123:abc");
    await userEvent.click(within(drawer).getByRole("button", { name: "Verify" }));
    await waitFor(() => expect(within(drawer).getByRole("button", { name: "Connect" })).toBeEnabled());
    await userEvent.click(within(drawer).getByRole("button", { name: "Connect" }));

    // Connecting a channel restarts the gateway while the call is still open.
    await act(async () => backend.emit("bootstrap_progress", RESTARTING));
    expect(banner()).toHaveTextContent("Gateway restarting…");
    expect(screen.queryByText("First Launch Setup")).toBeNull();
    expect(screen.getByRole("dialog")).toBe(drawer);
    expect(within(drawer).getByLabelText("Bot Token")).toHaveValue("123:abc");
    expect(screen.getByTestId("status-line")).toHaveTextContent("Telegram bot @quill_bot verified");

    await act(async () => backend.emit("bootstrap_done", READY));
    expect(banner()).toBeNull();
    const connected = { ...TELEGRAM, connected: true, status: "connected", draft: { botToken: "123:abc" } };
    backend.on("list_channels", [{ ...summary, connected: true, status: "connected" }]);
    await act(async () => backend.release("connect_channel", connected));
    expect(await screen.findByText("Telegram connected")).toBeInTheDocument();
    expect(within(drawer).getByRole("button", { name: "Disconnect" })).toBeInTheDocument();
    expect(screen.getByText("Connect AI to the apps you already use")).toBeInTheDocument();
  });

  it("shows a failed restart with its reason and a Retry that works, keeping the conversation", async () => {
    backend.on("list_recent_sessions", [{ id: "1700000000000", title: "Trip plan", meta: "2 messages" }]);
    backend.on("load_chat_session", [{ id: "m1", role: "user", text: "Plan a trip" }]);
    renderWithTheme(<App />);
    await userEvent.click(await screen.findByText("Trip plan"));
    expect(await screen.findByText("Plan a trip")).toBeInTheDocument();
    const field = screen.getByRole("textbox", { name: "Message" });
    await userEvent.type(field, "draft");

    await act(async () => backend.emit("bootstrap_progress", RESTARTING));
    await act(async () => backend.emit("bootstrap_error", STOPPED));
    expect(banner()).toHaveTextContent(
      "Gateway stopped: OpenClaw Gateway did not become reachable on 127.0.0.1:18789.",
    );

    backend.fail("retry_bootstrap", "Failed to start OpenClaw Gateway: spawn failed");
    await userEvent.click(within(banner()!).getByRole("button", { name: "Retry" }));
    await waitFor(() =>
      expect(banner()).toHaveTextContent("Gateway stopped: Failed to start OpenClaw Gateway: spawn failed"),
    );
    expect(within(banner()!).getByRole("button", { name: "Retry" })).toBeEnabled();

    backend.on("retry_bootstrap", status("bootstrap_downloading", { progress: 2 }));
    await userEvent.click(within(banner()!).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(banner()).toHaveTextContent("Gateway restarting…"));
    expect(backend.callsOf("retry_bootstrap")).toHaveLength(2);
    await act(async () => backend.emit("bootstrap_done", READY));
    expect(banner()).toBeNull();

    expect(screen.getByText("Plan a trip")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Message" })).toHaveValue("draft");
    expect(screen.queryByText("First Launch Setup")).toBeNull();
  });

  it("offers Retry when a restart goes quiet without ending", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    renderWithTheme(<App />);
    await screen.findByText("Quillfen AI");
    await act(async () => backend.emit("bootstrap_progress", RESTARTING));
    expect(within(banner()!).queryByRole("button", { name: "Retry" })).toBeNull();
    await act(async () => {}); // lets the watch start
    await act(async () => vi.advanceTimersByTime(START_STALL_MS));
    backend.on("retry_bootstrap", RESTARTING);
    await userEvent.click(within(banner()!).getByRole("button", { name: "Retry" }));
    expect(backend.callsOf("retry_bootstrap")).toHaveLength(1);
  });
});

describe("a start that goes quiet", () => {
  beforeEach(() => backend.on("get_auth_status", { phase: "signed_in", lastError: null }));

  it.each([
    ["the runtime check finds a start under way", "get_bootstrap_status"],
    ["the start answers but reports nothing more", "start_bootstrap"],
  ])("offers Retry Setup when %s", async (_case, quiet) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    const starting = status("gateway_starting", { progress: 96 });
    backend.on("get_bootstrap_status", quiet === "get_bootstrap_status" ? starting : REQUIRED);
    backend.on("start_bootstrap", starting);
    renderWithTheme(<App />);
    if (quiet === "start_bootstrap") {
      await userEvent.click(await screen.findByRole("button", { name: "Prepare Runtime" }));
    }
    expect(await screen.findByRole("button", { name: /Working|Starting/ })).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Retry Setup" })).toBeNull();
    await act(async () => {}); // lets the watch start
    await act(async () => vi.advanceTimersByTime(START_STALL_MS));
    backend.on("retry_bootstrap", starting);
    await userEvent.click(screen.getByRole("button", { name: "Retry Setup" }));
    expect(backend.callsOf("retry_bootstrap")).toHaveLength(1);
  });
});
