import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, renderWithTheme, preloadLazyViews } from "../test/render";
import type { RecentSession } from "../types";
import { Dashboard } from "./Dashboard";

vi.mock("../ipc", () => import("../test/fake_ipc"));

const TRIP: RecentSession = { id: "1700000000000", title: "Trip plan", meta: "2 messages" };
const STREAM = "1700000000000-3";

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
  backend.on("list_recent_sessions", [TRIP]);
  backend.on("stop_chat", null);
});

/** The dashboard with Trip plan open and a reply streaming in it; focus on the page. */
async function streamingInTrip() {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  backend.on("load_chat_session", [{ id: "m1", role: "user", text: "Plan a trip" }]);
  await userEvent.click(await screen.findByText("Trip plan"));
  await screen.findByText("Loaded conversation: Trip plan");
  backend.on("send_chat", { session_id: TRIP.id, stream_id: STREAM });
  await userEvent.type(screen.getByRole("textbox", { name: "Message" }), "Where to?{Enter}");
  await screen.findByText("AI stream started");
  await act(async () =>
    backend.emit("chat_chunk", { session_id: STREAM, agent_session_id: TRIP.id, chunk: "Lisbon" }),
  );
  (document.activeElement as HTMLElement | null)?.blur();
}

const newChatShown = () => screen.queryByText("Send a message to start chatting") !== null;
const searchFocused = () => document.activeElement === screen.getByRole("textbox", { name: "Search conversations" });
const stopAsked = () => backend.callsOf("stop_chat").length > 0;

const KEYS = [
  ["Ctrl+N starts a new chat", { key: "n", ctrlKey: true }, newChatShown],
  ["Ctrl+K focuses the search", { key: "k", ctrlKey: true }, searchFocused],
  ["Escape stops the streaming reply", { key: "Escape" }, stopAsked],
] as const;

describe("keyboard shortcuts", () => {
  it.each(KEYS)("%s", async (_case, key, happened) => {
    await streamingInTrip();
    expect(happened()).toBe(false);
    fireEvent.keyDown(document.body, key);
    expect(happened()).toBe(true);
  });

  it.each(
    KEYS.flatMap(([name, key, happened]) => [
      [name, "isComposing", { ...key, isComposing: true }, happened],
      [name, "key code 229", { ...key, keyCode: 229 }, happened],
    ]),
  )("%s — not while an input method composes (%s)", async (_case, _how, key, happened) => {
    await streamingInTrip();
    fireEvent.keyDown(document.body, key);
    expect(happened()).toBe(false);
    expect(screen.getByText("Plan a trip")).toBeInTheDocument();
  });

  it("Escape closes an open dialog or popover instead of stopping the reply", async () => {
    await streamingInTrip();
    await userEvent.click(screen.getByRole("button", { name: "Keyboard shortcuts" }));
    const list = await screen.findByTestId("shortcut-list");
    expect(list).toHaveTextContent("Search conversations");
    expect(list).toHaveTextContent("Edit your last message");
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("shortcut-list")).toBeNull());
    expect(stopAsked()).toBe(false);

    backend.hold("get_openclaw_connection");
    backend.hold("get_account_profile");
    await userEvent.click(screen.getByRole("button", { name: "Account" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(stopAsked()).toBe(false);

    // With nothing open the same key stops the reply.
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(stopAsked()).toBe(true);
  });

  it("Up in an empty message box recalls the last message; not with text, modifiers or during composition", async () => {
    await streamingInTrip();
    const field = screen.getByRole("textbox", { name: "Message" });
    fireEvent.keyDown(field, { key: "ArrowUp", isComposing: true });
    fireEvent.keyDown(field, { key: "ArrowUp", keyCode: 229 });
    fireEvent.keyDown(field, { key: "ArrowUp", shiftKey: true });
    expect(field).toHaveValue("");
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(field).toHaveValue("Where to?");
    fireEvent.change(field, { target: { value: "draft" } });
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(field).toHaveValue("draft");

    // A new chat has none of the user's messages on screen: the last one sent comes back.
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    const fresh = screen.getByRole("textbox", { name: "Message" });
    fireEvent.keyDown(fresh, { key: "ArrowUp" });
    expect(fresh).toHaveValue("Where to?");
  });
});

describe("the tray's New Chat", () => {
  it("starts a new chat from any tab, leaving the streaming reply's conversation alone", async () => {
    await streamingInTrip();
    await userEvent.click(screen.getByText("Skills", { selector: "nav *" }));
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    await act(async () => backend.emit("tray_new_chat", null));
    expect(newChatShown()).toBe(true);
    expect(screen.getByTestId("status-line")).toHaveTextContent("New chat ready");
    expect(screen.queryByText("Plan a trip")).toBeNull();
    // The next message starts a conversation of its own.
    backend.on("send_chat", { session_id: "1800000000000", stream_id: "1800000000000" });
    await userEvent.type(screen.getByRole("textbox", { name: "Message" }), "Fresh start{Enter}");
    await waitFor(() => expect(backend.callsOf("send_chat")).toHaveLength(2));
    expect(backend.callsOf("send_chat")[1].args).toEqual({ prompt: "Fresh start", sessionId: null });
    expect(stopAsked()).toBe(false);
  });
});
