import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, GATEWAY_UP, renderWithTheme, preloadLazyViews } from "../test/render";
import { Dashboard } from "./Dashboard";
import { HISTORY_REFRESH_MS } from "./useHistory";
import type { ChannelSummary, RecentSession, SkillItem, TaskItem } from "../types";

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

beforeAll(preloadLazyViews, 120_000);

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

  it("after a reply refreshes each section on its own: a failing one keeps its list and says why", async () => {
    backend.on("list_recent_sessions", SESSIONS);
    backend.on("list_skills", [SKILL]);
    await showDashboard();
    expect(await screen.findByText("Trip plan")).toBeInTheDocument();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Connected");

    backend.on("get_gateway_status", { ...GATEWAY_UP, connected: false });
    backend.on("list_recent_sessions", []);
    backend.fail("list_skills", "skill index locked");
    await act(async () => backend.emit("chat_done", { session_id: "x", agent_session_id: "x" }));

    expect(await screen.findByText("No chat history yet")).toBeInTheDocument();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Offline");
    await userEvent.click(screen.getByText("Skills"));
    expect(await screen.findByText("Web Search")).toBeInTheDocument();
    expect(screen.getByText("Could not load skills: skill index locked")).toBeInTheDocument();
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
    expect(await screen.findByText("Scheduled Tasks")).toBeInTheDocument();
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
    // The list is asked for first and drawn when its answer lands.
    expect(await screen.findByText("No chat history yet")).toBeInTheDocument();
    expect(screen.getByText("Conversations will appear here after your first message.")).toBeInTheDocument();
  });
});

describe("sections", () => {
  const TASK: TaskItem = {
    id: "j1",
    title: "早报",
    description: "Morning digest",
    prompt: "Summarize the news",
    status: "idle",
    enabled: true,
    scheduleMode: "interval",
    scheduleLabel: "每1小时",
    lastRunLabel: "",
    nextRunLabel: "",
  };
  const CHANNEL: ChannelSummary = {
    id: "telegram",
    name: "Telegram",
    description: "Chat via your own Telegram Bot.",
    connected: true,
    status: "connected",
  };
  const LOADS = [
    { section: "chat history", cmd: "list_recent_sessions", tab: null, shown: "Trip plan" },
    { section: "tasks", cmd: "list_tasks", tab: "Tasks", shown: "早报" },
    { section: "skills", cmd: "list_skills", tab: "Skills", shown: "Web Search" },
    { section: "channels", cmd: "list_channels", tab: "Channels", shown: "Chat via your own Telegram Bot." },
  ] as const;

  beforeEach(() => {
    backend.on("list_recent_sessions", SESSIONS);
    backend.on("list_tasks", [TASK]);
    backend.on("list_skills", [SKILL]);
    backend.on("list_channels", [CHANNEL]);
  });

  async function showSection(tab: string | null) {
    if (tab !== null) await userEvent.click(screen.getByText(tab, { selector: "nav *" }));
  }

  it.each(LOADS)("a failing $section load leaves the other sections filled", async ({ section, cmd }) => {
    backend.fail(cmd, "store does not parse: line 3");
    await showDashboard();
    for (const other of LOADS) {
      await showSection(other.tab);
      if (other.cmd === cmd) {
        expect(await screen.findByText(`Could not load ${section}: store does not parse: line 3`)).toBeInTheDocument();
        expect(screen.queryByText(other.shown)).toBeNull();
      } else {
        expect(await screen.findByText(other.shown)).toBeInTheDocument();
      }
    }
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("Connected");
  });

  it("a failing gateway status leaves the badge alone in its error and every list filled", async () => {
    backend.fail("get_gateway_status", "probe crashed");
    await showDashboard();
    const badge = screen.getByTestId("connection-badge");
    await waitFor(() => expect(badge).toHaveTextContent("Status unavailable"));
    expect(badge).toHaveAttribute("title", "probe crashed");
    for (const load of LOADS) {
      await showSection(load.tab);
      expect(await screen.findByText(load.shown)).toBeInTheDocument();
    }
    expect(screen.getByTestId("control-url")).toHaveTextContent("http://127.0.0.1:18791/");
  });

  it("shows each section's own loading state and loads it again on Retry", async () => {
    backend.hold("list_tasks");
    backend.hold("list_recent_sessions");
    await showDashboard();
    expect(screen.getByText("Loading chat history…")).toBeInTheDocument();
    await showSection("Tasks");
    expect(screen.getByText("Loading tasks…")).toBeInTheDocument();
    await showSection("Skills");
    expect(await screen.findByText("Web Search")).toBeInTheDocument();

    await act(async () => backend.release("list_recent_sessions", SESSIONS));
    expect(screen.queryByText("Loading chat history…")).toBeNull();
    expect(screen.getByText("Trip plan")).toBeInTheDocument();

    await showSection("Tasks");
    await act(async () => backend.releaseWithError("list_tasks", "cron store unreadable"));
    expect(screen.getByText("Could not load tasks: cron store unreadable")).toBeInTheDocument();
    backend.on("list_tasks", [TASK]);
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("早报")).toBeInTheDocument();
    expect(screen.queryByText("Could not load tasks: cron store unreadable")).toBeNull();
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

  it("shows every row once whatever ids the backend repeats", async () => {
    const errors = vi.spyOn(console, "error");
    const row = (id: string, title: string): RecentSession => ({ id, title, meta: "" });
    backend.on("list_recent_sessions", [row("7", "Alpha"), row("7", "Beta"), row("", "Gamma"), row("", "Delta")]);
    await showDashboard();
    await screen.findByText("Delta");
    const titles = () => screen.getAllByTestId("history-row").map((element) => element.querySelector("p")?.textContent);
    expect(titles()).toEqual(["Alpha", "Beta", "Gamma", "Delta"]);

    backend.on("list_recent_sessions", [row("7", "Beta"), row("", "Delta"), row("7", "Epsilon")]);
    await act(async () => backend.emit("chat_done", { session_id: "x", agent_session_id: "x" }));
    await waitFor(() => expect(titles()).toEqual(["Beta", "Delta", "Epsilon"]));
    const keyWarnings = errors.mock.calls.filter((call) => String(call[0]).includes("same key"));
    expect(keyWarnings).toHaveLength(0);
    errors.mockRestore();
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
