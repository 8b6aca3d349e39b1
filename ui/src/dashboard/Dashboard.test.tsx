import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, GATEWAY_UP, renderWithTheme } from "../test/render";
import { Dashboard } from "./Dashboard";
import { HISTORY_REFRESH_MS } from "./useDashboardData";
import type { RecentSession, SkillItem } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

const SESSIONS: RecentSession[] = [
  { id: "1700000000000", title: "Trip plan", meta: "2 messages · 09:30" },
  { id: "1700000000001", title: "Recipes", meta: "4 messages · 10:15" },
];
const SKILL: SkillItem = {
  id: "web-search",
  name: "Web Search",
  description: "Search the web",
  category: "productivity",
  enabled: true,
};

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
  backend.webBaseUrl = "http://127.0.0.1:4321/";
});

afterEach(() => {
  vi.useRealTimers();
});

async function showDashboard() {
  const onSignOut = vi.fn();
  renderWithTheme(<Dashboard onSignOut={onSignOut} />);
  await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBeGreaterThan(0));
  return onSignOut;
}

async function historyRow(title: string) {
  return (await screen.findByText(title)).closest("[data-testid=history-row]") as HTMLElement;
}

async function chooseFromMenu(title: string, item: "Rename" | "Delete") {
  await userEvent.click(within(await historyRow(title)).getByRole("button", { name: "Chat history actions" }));
  await userEvent.click(await screen.findByRole("menuitem", { name: item }));
}

describe("dashboard data", () => {
  it("reads Connecting and the default control address before the gateway status arrives", async () => {
    backend.hold("get_gateway_status");
    await showDashboard();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Connecting");
    expect(screen.getByTestId("control-url")).toHaveTextContent("http://127.0.0.1:18791/");
    await act(async () =>
      backend.release("get_gateway_status", { ...GATEWAY_UP, connected: false, control_url: "http://127.0.0.1:5/" }),
    );
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Offline");
    expect(screen.getByTestId("control-url")).toHaveTextContent("http://127.0.0.1:5/");
  });

  it("keeps all previous data when one command of the full refresh fails", async () => {
    backend.on("list_recent_sessions", SESSIONS);
    backend.on("list_skills", [SKILL]);
    await showDashboard();
    expect(await screen.findByText("Trip plan")).toBeInTheDocument();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Connected");

    backend.on("get_gateway_status", { ...GATEWAY_UP, connected: false });
    backend.on("list_recent_sessions", []);
    backend.on("list_skills", []);
    backend.fail("load_settings", "settings lock poisoned");
    await act(async () => backend.emit("chat_done", { session_id: "x", agent_session_id: "x" }));

    expect(await screen.findByText("Load failed: settings lock poisoned")).toBeInTheDocument();
    expect(screen.getByText("Trip plan")).toBeInTheDocument();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Connected");
    await userEvent.click(screen.getByText("Skills"));
    expect(screen.getByText("Web Search")).toBeInTheDocument();
  });

  it("refreshes the history every 10 seconds, even when nothing else happens", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showDashboard();
    const before = backend.callsOf("list_recent_sessions").length;
    backend.on("list_recent_sessions", SESSIONS);
    await act(async () => vi.advanceTimersByTime(HISTORY_REFRESH_MS));
    expect(backend.callsOf("list_recent_sessions").length).toBe(before + 1);
    expect(await screen.findByText("Recipes")).toBeInTheDocument();
    // A failing history refresh is ignored.
    backend.fail("list_recent_sessions", "index unreadable");
    await act(async () => vi.advanceTimersByTime(HISTORY_REFRESH_MS));
    expect(backend.callsOf("list_recent_sessions").length).toBe(before + 2);
    expect(screen.getByText("Recipes")).toBeInTheDocument();
    expect(screen.getByTestId("status-line")).toHaveTextContent("Ready");
  });

  it("opens the pricing page in the browser and keeps the current tab", async () => {
    await showDashboard();
    await userEvent.click(screen.getByText("Tasks"));
    await userEvent.click(screen.getByText("Pricing"));
    expect(backend.opened).toEqual(["http://127.0.0.1:4321/pricing"]);
    expect(screen.getByText("Scheduled Tasks")).toBeInTheDocument();
  });

  it("reports the Upgrade button's control page result", async () => {
    await showDashboard();
    backend.on("open_openclaw_control", null);
    await userEvent.click(screen.getByRole("button", { name: "Upgrade" }));
    expect(await screen.findByText("OpenClaw dashboard opened")).toBeInTheDocument();
    backend.fail("open_openclaw_control", "gateway not running");
    await userEvent.click(screen.getByRole("button", { name: "Upgrade" }));
    expect(await screen.findByText("Open OpenClaw failed: gateway not running")).toBeInTheDocument();
  });

  it("shows the empty history card", async () => {
    await showDashboard();
    expect(screen.getByText("No chat history yet")).toBeInTheDocument();
    expect(screen.getByText("Conversations will appear here after your first message.")).toBeInTheDocument();
  });
});

describe("conversation history", () => {
  beforeEach(() => backend.on("list_recent_sessions", SESSIONS));

  it("renames on Enter and stores the returned list", async () => {
    await showDashboard();
    await screen.findByText("Trip plan");
    backend.on("rename_recent_session", [{ ...SESSIONS[0], title: "Lisbon trip" }, SESSIONS[1]]);
    await chooseFromMenu("Trip plan", "Rename");
    const field = await screen.findByRole("textbox", { name: "Conversation title" });
    expect(field).toHaveValue("Trip plan");
    await userEvent.clear(field);
    await userEvent.type(field, "  Lisbon trip  {Enter}");
    expect(await screen.findByText("Renamed conversation: Lisbon trip")).toBeInTheDocument();
    expect(backend.callsOf("rename_recent_session")).toEqual([
      { cmd: "rename_recent_session", args: { sessionId: "1700000000000", title: "Lisbon trip" } },
    ]);
    expect(screen.getByText("Lisbon trip")).toBeInTheDocument();
    expect(backend.callsOf("load_chat_session")).toHaveLength(0);
  });

  it.each([
    ["the same title", "Trip plan{Enter}"],
    ["only spaces", "   {Enter}"],
    ["a cancelled edit", "Other{Escape}"],
  ])("sends nothing for %s and shows the stored title again", async (_case, keys) => {
    await showDashboard();
    await screen.findByText("Trip plan");
    await chooseFromMenu("Trip plan", "Rename");
    const field = await screen.findByRole("textbox", { name: "Conversation title" });
    await userEvent.clear(field);
    await userEvent.type(field, keys);
    await waitFor(() => expect(screen.queryByRole("textbox", { name: "Conversation title" })).toBeNull());
    expect(screen.getByText("Trip plan")).toBeInTheDocument();
    expect(backend.callsOf("rename_recent_session")).toHaveLength(0);
  });

  it("commits once when the field loses focus", async () => {
    await showDashboard();
    await screen.findByText("Trip plan");
    backend.fail("rename_recent_session", "index is read-only");
    await chooseFromMenu("Trip plan", "Rename");
    const field = await screen.findByRole("textbox", { name: "Conversation title" });
    await userEvent.clear(field);
    await userEvent.type(field, "Elsewhere");
    fireEvent.blur(field);
    expect(await screen.findByText("Rename conversation failed: index is read-only")).toBeInTheDocument();
    expect(backend.callsOf("rename_recent_session")).toHaveLength(1);
    expect(screen.getByText("Trip plan")).toBeInTheDocument();
  });

  it("empties the chat when the conversation on screen is deleted, not when another one is", async () => {
    await showDashboard();
    backend.on("load_chat_session", [{ id: "m1", role: "user", text: "Plan a trip" }]);
    await userEvent.click(await screen.findByText("Trip plan"));
    expect(await screen.findByText("Plan a trip")).toBeInTheDocument();

    backend.on("delete_recent_session", [SESSIONS[0]]);
    await chooseFromMenu("Recipes", "Delete");
    expect(await screen.findByText("Deleted conversation: Recipes")).toBeInTheDocument();
    expect(screen.getByText("Plan a trip")).toBeInTheDocument();

    backend.on("delete_recent_session", []);
    await chooseFromMenu("Trip plan", "Delete");
    expect(await screen.findByText("Deleted conversation: Trip plan")).toBeInTheDocument();
    expect(screen.queryByText("Plan a trip")).toBeNull();
    expect(screen.getByText("Send a message to start chatting")).toBeInTheDocument();
    expect(backend.callsOf("load_chat_session")).toHaveLength(1);
  });

  it("reports a failed deletion and keeps the list", async () => {
    await showDashboard();
    backend.fail("delete_recent_session", "transcript locked");
    await chooseFromMenu("Recipes", "Delete");
    expect(await screen.findByText("Delete conversation failed: transcript locked")).toBeInTheDocument();
    expect(screen.getByText("Recipes")).toBeInTheDocument();
  });
});

describe("account and settings dialog", () => {
  it("shows Loading... until the connection load ends, then the values", async () => {
    await showDashboard();
    backend.hold("get_openclaw_connection");
    backend.on("get_account_profile", {
      id: "7",
      name: "Mira",
      email: "mira@example.test",
      credit: "1200",
      subCredit: "",
      pkgCode: "PRO",
      subStatus: "",
      avatar: "",
      status: "",
      lastPaymentTime: "",
      nextBillingTime: "",
      appName: "",
      appVersion: "",
    });
    await userEvent.click(screen.getByRole("button", { name: "Account" }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText("mira@example.test")).toBeInTheDocument();
    expect(within(dialog).getByText("PRO")).toBeInTheDocument();
    expect(within(dialog).getByTestId("credit")).toHaveTextContent("1200");
    expect(within(dialog).getByText("M")).toBeInTheDocument();

    await userEvent.click(within(dialog).getByText("Settings"));
    expect(within(dialog).getByLabelText("API URL")).toHaveAttribute("placeholder", "Loading...");
    expect(within(dialog).getByLabelText("Api Key")).toHaveAttribute("placeholder", "Loading...");

    await act(async () =>
      backend.release("get_openclaw_connection", { api_url: "http://127.0.0.1:9/api/llm/v1", api_key: "tok-1" }),
    );
    expect(within(dialog).getByLabelText("API URL")).toHaveValue("http://127.0.0.1:9/api/llm/v1");
    const key = within(dialog).getByLabelText("Api Key");
    expect(key).toHaveAttribute("type", "password");
    await userEvent.click(within(dialog).getByRole("button", { name: "Show" }));
    expect(key).toHaveAttribute("type", "text");
    expect(within(dialog).getByRole("button", { name: "Hide" })).toBeInTheDocument();
  });

  it("reports both loads' failures and shows the empty placeholders", async () => {
    await showDashboard();
    backend.fail("get_openclaw_connection", "config unreadable");
    backend.fail("get_account_profile", "401 Unauthorized");
    await userEvent.click(screen.getByRole("button", { name: "Account" }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText("401 Unauthorized")).toBeInTheDocument();
    expect(within(dialog).getByText("A")).toBeInTheDocument();
    expect(screen.getByTestId("status-line").textContent).toMatch(
      /^Load (OpenClaw config|account profile) failed: /,
    );
    await userEvent.click(within(dialog).getByText("Settings"));
    await waitFor(() =>
      expect(within(dialog).getByLabelText("API URL")).toHaveAttribute("placeholder", "No api url detected"),
    );
    expect(within(dialog).getByLabelText("Api Key")).toHaveAttribute("placeholder", "No api key detected");
  });

  it("logs out through the sign-out action and closes the dialog", async () => {
    const onSignOut = await showDashboard();
    backend.on("get_openclaw_connection", { api_url: "", api_key: "" });
    backend.hold("get_account_profile");
    await userEvent.click(screen.getByRole("button", { name: "Account" }));
    await userEvent.click(within(await screen.findByRole("dialog")).getByText("Log Out"));
    expect(onSignOut).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});
