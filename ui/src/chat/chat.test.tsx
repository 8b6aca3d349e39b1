import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, renderWithTheme, preloadLazyViews } from "../test/render";
import { Dashboard } from "../dashboard/Dashboard";
import type { RecentSession } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

const CONVERSATION_A: RecentSession = { id: "1700000000000", title: "Trip plan", meta: "2 messages" };

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
  backend.on("list_recent_sessions", [CONVERSATION_A]);
});

afterEach(() => vi.restoreAllMocks());

async function showDashboard() {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  await waitFor(() => expect(backend.listenerCount("chat_done")).toBeGreaterThan(0));
  return screen.getByRole("textbox", { name: "Message" });
}

function press(field: HTMLElement, init: Partial<KeyboardEventInit> & { keyCode?: number } = {}) {
  fireEvent.keyDown(field, { key: "Enter", code: "Enter", ...init });
}

function chunk(session: string, text: string, agent: string = session) {
  return act(async () => backend.emit("chat_chunk", { session_id: session, agent_session_id: agent, chunk: text }));
}

function assistantBubbles() {
  return screen.queryAllByTestId("assistant-bubble");
}

async function openConversationA(messages = [{ id: "m1", role: "user", text: "Plan a trip" }]) {
  backend.on("load_chat_session", messages);
  await userEvent.click(await screen.findByText("Trip plan"));
  await screen.findByText(`Loaded conversation: ${CONVERSATION_A.title}`);
}

describe("sending", () => {
  it("creates the reply bubble from a chunk that arrives before the send result, only once", async () => {
    const field = await showDashboard();
    backend.hold("send_chat");
    await userEvent.type(field, "  Hello there  ");
    press(field);
    expect(screen.getByText("Hello there")).toBeInTheDocument();
    expect(field).toHaveValue("");
    expect(backend.callsOf("send_chat")[0].args).toEqual({ prompt: "Hello there", sessionId: null });

    await chunk("1800000000000", "Hi!\n");
    await act(async () => backend.release("send_chat", { session_id: "1800000000000", stream_id: "1800000000000" }));
    await chunk("1800000000000", "How can I help?\n");

    expect(assistantBubbles()).toHaveLength(1);
    const bubble = assistantBubbles()[0];
    expect(bubble.textContent).toContain("Hi!\nHow can I help?");
    expect(within(bubble).getByText("Thinking")).toBeInTheDocument();
    expect(screen.getByTestId("status-line")).toHaveTextContent("AI stream started");

    const refreshes = backend.callsOf("get_gateway_status").length;
    await act(async () =>
      backend.emit("chat_done", { session_id: "1800000000000", agent_session_id: "1800000000000" }),
    );
    expect(within(bubble).queryByText("Thinking")).toBeNull();
    await waitFor(() => expect(backend.callsOf("get_gateway_status").length).toBe(refreshes + 1));
  });

  it("sends the next message in the same conversation while the reply still streams", async () => {
    const field = await showDashboard();
    backend.on("send_chat", { session_id: "1800000000000", stream_id: "1800000000000" });
    await userEvent.type(field, "first{Enter}");
    await screen.findByText("AI stream started");
    backend.on("send_chat", { session_id: "1800000000000", stream_id: "1800000000000-5" });
    await userEvent.type(field, "second{Enter}");
    await waitFor(() => expect(backend.callsOf("send_chat")).toHaveLength(2));
    expect(backend.callsOf("send_chat")[1].args).toEqual({ prompt: "second", sessionId: "1800000000000" });
    await waitFor(() => expect(assistantBubbles()).toHaveLength(2));
  });

  it("does nothing while a send call is in flight", async () => {
    const field = await showDashboard();
    backend.hold("send_chat");
    await userEvent.type(field, "first{Enter}");
    await userEvent.type(field, "second{Enter}");
    expect(backend.callsOf("send_chat")).toHaveLength(1);
    expect(screen.getAllByTestId("user-bubble")).toHaveLength(1);
    expect(field).toHaveValue("second");
  });

  it("ignores whitespace-only input and keeps it in the composer", async () => {
    const field = await showDashboard();
    await userEvent.type(field, "   ");
    press(field);
    expect(backend.callsOf("send_chat")).toHaveLength(0);
    expect(field).toHaveValue("   ");
    expect(screen.getByText("Send a message to start chatting")).toBeInTheDocument();
  });

  it("keeps the user's message and adds no reply when sending fails", async () => {
    const field = await showDashboard();
    backend.fail("send_chat", "gateway did not start within 20 s");
    await userEvent.type(field, "hello{Enter}");
    expect(await screen.findByText("Chat failed: gateway did not start within 20 s")).toBeInTheDocument();
    expect(screen.getByText("hello")).toBeInTheDocument();
    expect(assistantBubbles()).toHaveLength(0);
  });
});

describe("composer keys", () => {
  it.each([
    ["an input method is composing", { isComposing: true }],
    ["the key code is 229 (composition)", { keyCode: 229 }],
    ["Shift is held", { shiftKey: true }],
    ["Control is held", { ctrlKey: true }],
    ["Alt is held", { altKey: true }],
    ["Command is held", { metaKey: true }],
  ])("does not send on Enter when %s", async (_case, init) => {
    const field = await showDashboard();
    backend.on("send_chat", { session_id: "1", stream_id: "1" });
    fireEvent.change(field, { target: { value: "你好" } });
    press(field, init);
    expect(backend.callsOf("send_chat")).toHaveLength(0);
  });

  it("inserts a line break for Control+Enter at the caret", async () => {
    const field = (await showDashboard()) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "ab" } });
    field.setSelectionRange(1, 1);
    press(field, { ctrlKey: true });
    expect(field).toHaveValue("a\nb");
  });

  it("sends on a plain Enter once the composition has ended", async () => {
    const field = await showDashboard();
    backend.on("send_chat", { session_id: "1", stream_id: "1" });
    fireEvent.change(field, { target: { value: "你好" } });
    press(field, { isComposing: true });
    press(field);
    await waitFor(() => expect(backend.callsOf("send_chat")).toHaveLength(1));
    expect(backend.callsOf("send_chat")[0].args.prompt).toBe("你好");
  });
});

describe("chunk routing", () => {
  it("drops task chunks in a new chat but refreshes the history", async () => {
    await showDashboard();
    const before = backend.callsOf("list_recent_sessions").length;
    await chunk("task-job1", "task output\n");
    expect(assistantBubbles()).toHaveLength(0);
    await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBe(before + 1));
  });

  it("uses the agent session id as the conversation when it is given", async () => {
    await showDashboard();
    await chunk("1800000000000-7", "from a task\n", "task-job1");
    expect(assistantBubbles()).toHaveLength(0);
    await chunk("task-job1", "also dropped\n", "");
    expect(assistantBubbles()).toHaveLength(0);
  });

  it("ignores chunks of conversation B while A is on screen, and B's done only refreshes", async () => {
    await showDashboard();
    await openConversationA();
    const historyCalls = backend.callsOf("list_recent_sessions").length;

    await chunk("1900000000000", "B's reply\n");
    await chunk("task-job9", "task reply\n");
    expect(assistantBubbles()).toHaveLength(0);
    await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBe(historyCalls + 1));

    await chunk(CONVERSATION_A.id, "A's reply\n");
    expect(assistantBubbles()).toHaveLength(1);

    const refreshes = backend.callsOf("get_gateway_status").length;
    await act(async () =>
      backend.emit("chat_done", { session_id: "1900000000000", agent_session_id: "1900000000000" }),
    );
    await waitFor(() => expect(backend.callsOf("get_gateway_status").length).toBe(refreshes + 1));
    expect(within(assistantBubbles()[0]).getByText("Thinking")).toBeInTheDocument();
  });

  it("shows a task conversation's chunks when that conversation is open", async () => {
    backend.on("list_recent_sessions", [{ id: "task-job1", title: "Daily news", meta: "task" }]);
    await showDashboard();
    backend.on("load_chat_session", []);
    await userEvent.click(await screen.findByText("Daily news"));
    await screen.findByText("Loaded conversation: Daily news");
    await chunk("task-job1-1700", "Headlines\n", "task-job1");
    expect(assistantBubbles()).toHaveLength(1);
    expect(assistantBubbles()[0].textContent).toContain("Headlines");
  });
});

describe("streams stay with their conversation", () => {
  const STREAM = "1700000000000-9";

  function done(stream: string, conversation: string, extra: { stopped?: boolean } = {}) {
    return act(async () =>
      backend.emit("chat_done", { session_id: stream, agent_session_id: conversation, ...extra }),
    );
  }

  async function sendInConversationA(field: HTMLElement) {
    await openConversationA();
    backend.on("send_chat", { session_id: CONVERSATION_A.id, stream_id: STREAM });
    await userEvent.type(field, "Where to?{Enter}");
    await screen.findByText("AI stream started");
    await chunk(STREAM, "Lisbon ", CONVERSATION_A.id);
    expect(assistantBubbles()[0]).toHaveTextContent("Lisbon");
  }

  async function backToA(transcript: { id: string; role: string; text: string }[]) {
    backend.on("load_chat_session", transcript);
    await userEvent.click(screen.getByText("Trip plan"));
    await screen.findByText("Where to?");
  }

  const ASKED = [
    { id: "m1", role: "user", text: "Plan a trip" },
    { id: "m2", role: "user", text: "Where to?" },
  ];

  it.each([
    ["lacks the reply", ASKED],
    ["already holds the reply", [...ASKED, { id: "m3", role: "assistant", text: "Lisbon is lovely." }]],
  ])(
    "New Chat shows nothing of a streaming reply, and going back shows it whole once when the transcript %s",
    async (_case, transcript) => {
      const field = await showDashboard();
      await sendInConversationA(field);

      await userEvent.click(screen.getByRole("button", { name: "New Chat" }));
      await chunk(STREAM, "is ", CONVERSATION_A.id);
      expect(assistantBubbles()).toHaveLength(0);
      expect(screen.getByText("Send a message to start chatting")).toBeInTheDocument();
      await chunk(STREAM, "lovely.", CONVERSATION_A.id);
      await done(STREAM, CONVERSATION_A.id);
      expect(assistantBubbles()).toHaveLength(0);

      await backToA(transcript);
      expect(assistantBubbles()).toHaveLength(1);
      expect(assistantBubbles()[0]).toHaveTextContent("Lisbon is lovely.");
      expect(within(assistantBubbles()[0]).queryByText("Thinking")).toBeNull();
    },
  );

  it("shows a reply that still streams when its conversation is opened again, and keeps it growing", async () => {
    const field = await showDashboard();
    await sendInConversationA(field);
    await userEvent.click(screen.getByRole("button", { name: "New Chat" }));
    await chunk(STREAM, "is ", CONVERSATION_A.id);

    await backToA(ASKED);
    expect(assistantBubbles()).toHaveLength(1);
    expect(assistantBubbles()[0]).toHaveTextContent("Lisbon is");
    expect(within(assistantBubbles()[0]).getByText("Thinking")).toBeInTheDocument();
    await chunk(STREAM, "lovely.", CONVERSATION_A.id);
    await done(STREAM, CONVERSATION_A.id);
    expect(assistantBubbles()[0]).toHaveTextContent("Lisbon is lovely.");
    expect(within(assistantBubbles()[0]).queryByText("Thinking")).toBeNull();
  });

  it("keeps a new chat's first reply out of the next new chat when New Chat is pressed before it is answered", async () => {
    const field = await showDashboard();
    backend.hold("send_chat");
    await userEvent.type(field, "first question{Enter}");
    await userEvent.click(screen.getByRole("button", { name: "New Chat" }));
    await chunk("1800000000000", "an answer", "1800000000000");
    await act(async () => backend.release("send_chat", { session_id: "1800000000000", stream_id: "1800000000000" }));
    expect(assistantBubbles()).toHaveLength(0);
    expect(screen.queryByText("first question")).toBeNull();
    expect(screen.getByText("Send a message to start chatting")).toBeInTheDocument();

    // The next message from this chat starts a conversation of its own.
    backend.on("send_chat", { session_id: "1800000000001", stream_id: "1800000000001" });
    await userEvent.type(screen.getByRole("textbox", { name: "Message" }), "second{Enter}");
    await waitFor(() => expect(backend.callsOf("send_chat")).toHaveLength(2));
    expect(backend.callsOf("send_chat")[1].args.sessionId).toBeNull();
  });
});

describe("stop generation", () => {
  const STREAM = "1800000000000";

  async function streamingReply() {
    const field = await showDashboard();
    backend.on("send_chat", { session_id: STREAM, stream_id: STREAM });
    await userEvent.type(field, "Tell me a long story{Enter}");
    await screen.findByText("AI stream started");
    await chunk(STREAM, "Once upon a time");
    return field;
  }

  function finish(extra: { stopped?: boolean } = {}) {
    return act(async () => backend.emit("chat_done", { session_id: STREAM, agent_session_id: STREAM, ...extra }));
  }

  it("puts Stop in place of Send while a reply streams; the stopped reply keeps its words and says Stopped", async () => {
    await streamingReply();
    expect(screen.queryByRole("button", { name: "Send message" })).toBeNull();
    backend.on("stop_chat", null);
    await userEvent.click(screen.getByRole("button", { name: "Stop generation" }));
    expect(backend.callsOf("stop_chat")).toEqual([{ cmd: "stop_chat", args: { streamId: STREAM } }]);
    expect(screen.getByRole("button", { name: "Stop generation" })).toBeDisabled();
    // Words already on their way still land before the end.
    await chunk(STREAM, ", a fox");
    await finish();

    const bubble = assistantBubbles()[0];
    expect(bubble).toHaveTextContent("Once upon a time, a fox");
    expect(within(bubble).getByTestId("stopped-note")).toHaveTextContent("Stopped");
    expect(within(bubble).queryByText("Thinking")).toBeNull();
    expect(screen.getByRole("button", { name: "Send message" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Stop generation" })).toBeNull();
  });

  it.each([
    ["a plain Escape stops", {}, 1],
    ["Escape during composition does not", { isComposing: true }, 0],
    ["Escape with key code 229 does not", { keyCode: 229 }, 0],
  ])("%s", async (_case, init, calls) => {
    const field = await streamingReply();
    backend.on("stop_chat", null);
    fireEvent.keyDown(field, { key: "Escape", code: "Escape", ...init });
    expect(backend.callsOf("stop_chat")).toHaveLength(calls);
  });

  it("does not stop anything on Escape when no reply streams", async () => {
    await streamingReply();
    await finish();
    backend.on("stop_chat", null);
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Escape", code: "Escape" });
    expect(backend.callsOf("stop_chat")).toHaveLength(0);
    expect(screen.queryByTestId("stopped-note")).toBeNull();
  });

  it("marks a reply the backend reports as stopped", async () => {
    await streamingReply();
    await finish({ stopped: true });
    expect(within(assistantBubbles()[0]).getByTestId("stopped-note")).toHaveTextContent("Stopped");
    expect(backend.callsOf("stop_chat")).toHaveLength(0);
  });

  it("reports a failed stop, offers Stop again, and leaves an ordinary ending unmarked", async () => {
    await streamingReply();
    backend.fail("stop_chat", "no run with that id");
    await userEvent.click(screen.getByRole("button", { name: "Stop generation" }));
    expect(await screen.findByText("Stop failed: no run with that id")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Stop generation" })).toBeEnabled();
    await chunk(STREAM, " the end.");
    await finish();
    expect(assistantBubbles()[0]).toHaveTextContent("Once upon a time the end.");
    expect(screen.queryByTestId("stopped-note")).toBeNull();
  });
});

describe("conversations", () => {
  it("keeps the previous bubbles when a transcript cannot be loaded", async () => {
    await showDashboard();
    await openConversationA();
    backend.on("list_recent_sessions", [CONVERSATION_A, { id: "2", title: "Broken", meta: "" }]);
    backend.fail("load_chat_session", "Failed to read transcript /tmp/x.jsonl: denied");
    await act(async () => backend.emit("chat_done", { session_id: "z", agent_session_id: "z" }));
    await userEvent.click(await screen.findByText("Broken"));
    expect(
      await screen.findByText("Load conversation failed: Failed to read transcript /tmp/x.jsonl: denied"),
    ).toBeInTheDocument();
    expect(screen.getByText("Plan a trip")).toBeInTheDocument();
  });

  it("starts a new chat from the sidebar", async () => {
    const field = await showDashboard();
    await openConversationA();
    await userEvent.click(screen.getByText("Skills"));
    await userEvent.click(screen.getByRole("button", { name: "New Chat" }));
    expect(screen.getByText("New chat ready")).toBeInTheDocument();
    expect(screen.getByText("Send a message to start chatting")).toBeInTheDocument();
    backend.on("send_chat", { session_id: "3", stream_id: "3" });
    const composer = screen.getByRole("textbox", { name: "Message" });
    expect(composer).not.toBe(field); // the chat tab was left and shown again
    await userEvent.type(composer, "fresh{Enter}");
    await waitFor(() => expect(backend.callsOf("send_chat")).toHaveLength(1));
    expect(backend.callsOf("send_chat")[0].args.sessionId).toBeNull();
  });

  it("shows loaded messages as finished bubbles and scrolls to the bottom on the next frame", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
    const cancel = vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
    await showDashboard();
    await openConversationA([
      { id: "m1", role: "user", text: "Plan a trip" },
      { id: "m2", role: "assistant", text: "Sure." },
    ]);
    expect(within(assistantBubbles()[0]).queryByText("Thinking")).toBeNull();

    const list = screen.getByTestId("chat-list");
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 900 });
    const cancelledBefore = cancel.mock.calls.length;
    await chunk(CONVERSATION_A.id, "one\n");
    await chunk(CONVERSATION_A.id, "two\n");
    // Each change replaced the pending scroll.
    expect(cancel.mock.calls.length).toBeGreaterThan(cancelledBefore);
    expect(list.scrollTop).toBe(0);
    frames[frames.length - 1](0);
    expect(list.scrollTop).toBe(900);
  });
});
