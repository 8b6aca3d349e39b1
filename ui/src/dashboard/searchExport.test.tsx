import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, renderWithTheme, preloadLazyViews } from "../test/render";
import type { ChatSearchHit, RecentSession } from "../types";
import { Dashboard } from "./Dashboard";
import { exportFileName } from "./exportConversation";
import { SEARCH_LIMIT } from "./useChatSearch";

vi.mock("../ipc", () => import("../test/fake_ipc"));

const TRIP: RecentSession = { id: "1700000000000", title: "Trip plan", meta: "2 messages" };
const TAXES: RecentSession = { id: "1700000000001", title: "Taxes", meta: "5 messages" };
const HITS: ChatSearchHit[] = [
  { id: TAXES.id, title: "Taxes", meta: "5 messages", match: "…the trip to Lisbon is deductible…" },
  { id: TRIP.id, title: "Trip plan", meta: "2 messages", match: "Plan a trip" },
];

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
  backend.on("list_recent_sessions", [TRIP, TAXES]);
});

async function showDashboard() {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  await screen.findByText("Trip plan");
  return screen.getByRole("textbox", { name: "Search conversations" });
}

describe("searching conversations", () => {
  it("asks once typing pauses, shows each hit's matching line, and opens a hit's conversation", async () => {
    const field = await showDashboard();
    backend.on("search_chat_sessions", HITS);
    for (const text of ["t", "tr", "tri", " trip "]) fireEvent.change(field, { target: { value: text } });
    await waitFor(() => expect(screen.getAllByTestId("search-hit")).toHaveLength(2));
    expect(backend.callsOf("search_chat_sessions").map((call) => call.args)).toEqual([
      { query: "trip", limit: SEARCH_LIMIT },
    ]);
    expect(screen.queryAllByTestId("history-row")).toHaveLength(0);
    const [first] = screen.getAllByTestId("search-hit");
    expect(within(first).getByTestId("search-match")).toHaveTextContent("…the trip to Lisbon is deductible…");

    backend.on("load_chat_session", [{ id: "m1", role: "user", text: "Can I deduct the trip?" }]);
    await userEvent.click(first);
    expect(await screen.findByText("Can I deduct the trip?")).toBeInTheDocument();
    expect(backend.callsOf("load_chat_session")[0].args).toEqual({ sessionId: TAXES.id });
    expect(screen.getByTestId("status-line")).toHaveTextContent("Loaded conversation: Taxes");
    expect(screen.getAllByTestId("search-hit")[0]).toHaveAttribute("data-active");

    // Escape empties the search and the history comes back.
    fireEvent.keyDown(field, { key: "Escape" });
    expect(field).toHaveValue("");
    expect(screen.getAllByTestId("history-row")).toHaveLength(2);
  });

  it("shows only the newest query's hits when an older answer arrives late", async () => {
    const field = await showDashboard();
    backend.hold("search_chat_sessions");
    fireEvent.change(field, { target: { value: "lisbon" } });
    await waitFor(() => expect(backend.callsOf("search_chat_sessions")).toHaveLength(1));
    fireEvent.change(field, { target: { value: "taxes" } });
    await waitFor(() => expect(backend.callsOf("search_chat_sessions")).toHaveLength(2));
    await act(async () => backend.release("search_chat_sessions", [HITS[1]]));
    expect(screen.queryAllByTestId("search-hit")).toHaveLength(0);
    await act(async () => backend.release("search_chat_sessions", [HITS[0]]));
    expect(screen.getAllByTestId("search-hit").map((hit) => hit.textContent)).toEqual([
      expect.stringContaining("Taxes"),
    ]);
  });

  it("says when nothing matches and when the search fails", async () => {
    const field = await showDashboard();
    backend.on("search_chat_sessions", []);
    fireEvent.change(field, { target: { value: "zebra" } });
    expect(await screen.findByText("No conversations match")).toBeInTheDocument();
    backend.fail("search_chat_sessions", "index is being rebuilt");
    fireEvent.change(field, { target: { value: "zebras" } });
    expect(await screen.findByTestId("search-error")).toHaveTextContent("Search failed: index is being rebuilt");
  });
});

describe("exporting a conversation", () => {
  async function exportFromMenu(title: string, item: string) {
    const row = (await screen.findByText(title)).closest("[data-testid=history-row]") as HTMLElement;
    await userEvent.click(within(row).getByRole("button", { name: "Chat history actions" }));
    await userEvent.click(await screen.findByRole("menuitem", { name: item }));
  }

  it.each([
    ["Export as Markdown", "markdown", "Trip plan.md"],
    ["Export as JSON", "json", "Trip plan.json"],
  ])("%s asks where to save, writes there and says where", async (item, format, name) => {
    await showDashboard();
    backend.on("plugin:dialog|save", `/home/ada/Documents/${name}`);
    backend.on("export_chat_session", (args) => args.path as string);
    await exportFromMenu("Trip plan", item);
    expect(await screen.findByText(`Exported conversation to /home/ada/Documents/${name}`)).toBeInTheDocument();
    expect(backend.callsOf("plugin:dialog|save")[0].args).toEqual({ defaultName: name, title: item });
    expect(backend.callsOf("export_chat_session")[0].args).toEqual({
      sessionId: TRIP.id,
      format,
      path: `/home/ada/Documents/${name}`,
    });
  });

  it("writes nothing when the save dialog is cancelled", async () => {
    await showDashboard();
    backend.on("plugin:dialog|save", null);
    backend.on("export_chat_session", "/never");
    await exportFromMenu("Taxes", "Export as JSON");
    await waitFor(() => expect(backend.callsOf("plugin:dialog|save")).toHaveLength(1));
    expect(backend.callsOf("export_chat_session")).toHaveLength(0);
    expect(screen.getByTestId("status-line")).toHaveTextContent("Ready");
  });

  it.each([
    ["the export", "export_chat_session", "No space left on device"],
    ["the save dialog", "plugin:dialog|save", "no file chooser available"],
  ] as const)("shows why %s failed", async (_case, cmd, reason) => {
    await showDashboard();
    backend.on("plugin:dialog|save", "/read-only/Trip plan.md");
    backend.on("export_chat_session", "/read-only/Trip plan.md");
    backend.fail(cmd, reason);
    await exportFromMenu("Trip plan", "Export as Markdown");
    expect(await screen.findByText(`Export failed: ${reason}`)).toBeInTheDocument();
  });

  it.each([
    ["Trip plan", "markdown", "Trip plan.md"],
    ['a/b: "c"?<d>|e*\\f', "json", "a b c d e f.json"],
    ["  \n\t ", "markdown", "conversation.md"],
    ["..hidden", "json", "hidden.json"],
    ["旅行计划", "markdown", "旅行计划.md"],
    ["x".repeat(200), "json", `${"x".repeat(80)}.json`],
  ] as const)("names the file for %j as %s", (title, format, expected) => {
    expect(exportFileName(title, format)).toBe(expected);
  });
});
