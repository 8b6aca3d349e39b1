import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeWrapper } from "../test/render";
import { ChatView } from "./ChatView";
import type { ChatMessage } from "./streams";

vi.mock("../ipc", () => import("../test/fake_ipc"));

// jsdom lays nothing out: every row is given 100 px and the list the window's height.
const ROW_PX = 100;
const VIEW_PX = window.innerHeight;

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute("data-index") ? ROW_PX : 0;
  });
});

afterEach(() => vi.restoreAllMocks());

function conversation(count: number, last: Partial<ChatMessage> = {}): ChatMessage[] {
  return Array.from({ length: count }, (_, index) => ({
    id: `m${index}`,
    role: index % 2 === 0 ? ("user" as const) : ("assistant" as const),
    text: `message ${index}`,
    streaming: false,
    ...(index === count - 1 ? last : {}),
  }));
}

function showList(messages: ChatMessage[]) {
  const view = render(<ChatView messages={messages} />, { wrapper: ThemeWrapper });
  const list = screen.getByTestId("chat-list");
  const rows = list.firstElementChild as HTMLElement;
  Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => parseFloat(rows.style.height) });
  Object.defineProperty(list, "clientHeight", { configurable: true, value: VIEW_PX });
  return { view, list };
}

/** The user scrolls the list to `top`. */
function scrollTo(list: HTMLElement, top: number) {
  list.scrollTop = top;
  fireEvent.scroll(list);
}

/** The text of each message in the page, in order. */
const shown = () =>
  [...document.querySelectorAll('[data-testid="user-bubble"], [data-testid="markdown"]')].map(
    (bubble) => bubble.textContent ?? "",
  );
const nextFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

describe("long conversations", () => {
  it("render only the messages on screen, opening at the end", async () => {
    const { list } = showList(conversation(300));
    expect(shown().length).toBeGreaterThan(0);
    expect(shown().length).toBeLessThan(30);
    await waitFor(() => expect(list.scrollTop).toBeGreaterThan(290 * ROW_PX));
    fireEvent.scroll(list);
    await waitFor(() => expect(shown()).toContain("message 299"));
    expect(shown()).not.toContain("message 0");
    expect(shown().length).toBeLessThan(30);

    scrollTo(list, 0);
    await waitFor(() => expect(shown()).toContain("message 0"));
    expect(shown()).not.toContain("message 299");
  });

  it("stay at the bottom while a reply streams, stay put when scrolled up, and come down for a new message", async () => {
    const streaming = { streaming: true, streamId: "s1" };
    let messages = conversation(40, { ...streaming, text: "Once" });
    const { view, list } = showList(messages);
    const bottom = () => parseFloat((list.firstElementChild as HTMLElement).style.height);
    await waitFor(() => expect(list.scrollTop).toBe(bottom()));
    fireEvent.scroll(list);

    // Scrolled up to read: growing text leaves the list where the user put it.
    scrollTo(list, 1200);
    messages = conversation(40, { ...streaming, text: "Once upon" });
    view.rerender(<ChatView messages={messages} />);
    await nextFrames();
    expect(list.scrollTop).toBe(1200);

    // Back at the bottom: it follows the reply again.
    scrollTo(list, bottom() - VIEW_PX);
    messages = conversation(40, { ...streaming, text: "Once upon a time" });
    view.rerender(<ChatView messages={messages} />);
    await waitFor(() => expect(list.scrollTop).toBe(bottom()));

    // A message the user sends brings the list down even when scrolled up.
    scrollTo(list, 300);
    messages = [
      ...conversation(40, { stopped: true, text: "Once upon a time" }),
      { id: "m40", role: "user", text: "go on", streaming: false },
    ];
    view.rerender(<ChatView messages={messages} />);
    await waitFor(() => expect(list.scrollTop).toBe(bottom()));
    fireEvent.scroll(list);
    await waitFor(() => expect(shown()).toContain("go on"));
    const stopped = screen.getAllByTestId("assistant-bubble").find((bubble) => bubble.textContent?.includes("Once upon a time"))!;
    expect(within(stopped).getByTestId("stopped-note")).toHaveTextContent("Stopped");
    expect(within(stopped).queryByText("Thinking")).toBeNull();
  });
});
