import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { ThemeWrapper } from "../test/render";
import { ChatView } from "./ChatView";
import type { ChatMessage } from "./streams";

vi.mock("../ipc", () => import("../test/fake_ipc"));

beforeEach(() => backend.reset());

const QUESTION: ChatMessage = { id: "u1", role: "user", text: "**Show** me", streaming: false };

function reply(text: string, streaming: boolean): ChatMessage[] {
  return [QUESTION, { id: "a1", role: "assistant", text, streaming, streamId: "s1" }];
}

/** What the bubble showed after one chunk. */
interface Seen {
  text: string;
  pre: HTMLPreElement | null;
  table: HTMLTableElement | null;
}

/** Streams `chunks` into one reply bubble, then ends it; returns what each chunk showed. */
function streamReply(chunks: string[]) {
  const view = render(<ChatView messages={reply("", true)} />, { wrapper: ThemeWrapper });
  const bubble = () => screen.getByTestId("assistant-bubble");
  const seen: Seen[] = [];
  let text = "";
  for (const chunk of chunks) {
    text += chunk;
    view.rerender(<ChatView messages={reply(text, true)} />);
    seen.push({ text: bubble().textContent ?? "", pre: bubble().querySelector("pre"), table: bubble().querySelector("table") });
  }
  view.rerender(<ChatView messages={reply(text, false)} />);
  return { bubble: bubble(), seen };
}

const noMarkup = (text: string) => !/[`|]|\*\*/.test(text);

describe("assistant replies as Markdown", () => {
  it.each<[string, string[], (bubble: HTMLElement, seen: Seen[]) => void | Promise<void>]>([
    [
      "bold",
      ["Some **bold** text"],
      (bubble) => {
        expect(bubble.querySelector("strong")).toHaveTextContent("bold");
        expect(bubble.textContent).not.toContain("**");
      },
    ],
    [
      "a table",
      ["| Name | Qty |\n|:--|--:|\n| Tea | 2 |\n| Milk | 1 |\n"],
      (bubble) => {
        const table = bubble.querySelector("table")!;
        expect([...table.querySelectorAll("th")].map((cell) => cell.textContent)).toEqual(["Name", "Qty"]);
        expect([...table.querySelectorAll("tbody tr")].map((row) => row.textContent)).toEqual(["Tea2", "Milk1"]);
      },
    ],
    [
      "fenced code with a language, coloured once the highlighter has loaded",
      ["Try:\n```python\ndef area(r):\n    return 3.14 * r * r\n```\n"],
      async (bubble) => {
        const block = within(bubble).getByTestId("code-block");
        expect(block.querySelector("code")).toHaveTextContent(/^def area\(r\):\s+return 3.14 \* r \* r$/);
        expect(block).toHaveTextContent("python");
        await waitFor(() => expect(block.querySelector(".hljs-keyword")).toHaveTextContent("def"));
        expect(block.querySelector("code")!.textContent).toBe("def area(r):\n    return 3.14 * r * r");
      },
    ],
    [
      "a link, opened in the system browser",
      ["See [the docs](https://example.com/docs) or javascript:alert(1) [here](javascript:alert(1))."],
      async (bubble) => {
        const links = bubble.querySelectorAll("a");
        expect(links).toHaveLength(1);
        await userEvent.click(within(bubble).getByText("the docs"));
        expect(backend.opened).toEqual(["https://example.com/docs"]);
        expect(within(bubble).getByText("here").closest("a")).toBeNull();
      },
    ],
    [
      "a <script> in the model's text, shown as text",
      ["Before\n\n<script>window.pwned = 1</script>\n\nafter <script>alert(2)</script>"],
      (bubble) => {
        expect(bubble.querySelector("script")).toBeNull();
        expect(bubble.textContent).toContain("<script>window.pwned = 1</script>");
        expect(bubble.textContent).toContain("<script>alert(2)</script>");
        expect((window as { pwned?: number }).pwned).toBeUndefined();
      },
    ],
    [
      "an <img onerror> and a Markdown image, never fetched",
      ['Look <img src="x" onerror="window.pwned=1"> and ![chart](https://example.com/c.png)'],
      async (bubble) => {
        expect(bubble.querySelector("img")).toBeNull();
        expect(bubble.textContent).toContain('<img src="x" onerror="window.pwned=1">');
        await userEvent.click(within(bubble).getByText("chart"));
        expect(backend.opened).toEqual(["https://example.com/c.png"]);
      },
    ],
    [
      "a reply split mid-fence across chunks",
      ["Here:\n``", "`js\nconst a = 1;\n", "const b = 2;\n``", "`\nDone", "."],
      (bubble, seen) => {
        expect(seen[0].pre).toBeNull();
        expect(seen[0].text).not.toContain("`");
        // Once opened, the same block grows in place and never shows a fence marker.
        const block = seen[1].pre!;
        expect(block).not.toBeNull();
        for (const step of seen.slice(1)) expect(step.pre).toBe(block);
        expect(seen[1].text).toContain("const a = 1;");
        expect(seen[2].text).toContain("const a = 1;\nconst b = 2;");
        for (const step of seen) expect(step.text).not.toContain("`");
        expect(seen[3].text).toContain("Done");
        expect(bubble.querySelector("pre")).toBe(block);
        expect(block.textContent).toBe("const a = 1;\nconst b = 2;");
        expect(bubble.textContent).toContain("Done.");
      },
    ],
    [
      "a table split across chunks",
      ["Totals:\n| Item | Cost |\n", "|---|---|\n| Tea ", "| 2 |\n", "| Milk | 1 |\n"],
      (bubble, seen) => {
        expect(seen[0].table).toBeNull();
        expect(noMarkup(seen[0].text)).toBe(true);
        const table = seen[1].table!;
        expect(table).not.toBeNull();
        for (const step of seen.slice(1)) {
          expect(step.table).toBe(table);
          expect(noMarkup(step.text)).toBe(true);
        }
        expect(table.querySelectorAll("tbody tr")).toHaveLength(2);
        expect(bubble.querySelector("table")).toBe(table);
      },
    ],
  ])("renders %s", async (_case, chunks, check) => {
    const { bubble, seen } = streamReply(chunks);
    await check(bubble, seen);
  });

  it("keeps the user's bubble plain text", () => {
    render(<ChatView messages={reply("ok", false)} />, { wrapper: ThemeWrapper });
    const bubble = screen.getByTestId("user-bubble");
    expect(bubble).toHaveTextContent("**Show** me");
    expect(bubble.querySelector("strong")).toBeNull();
  });

  it("copies a code block's code and a whole answer's Markdown; a streaming answer has no Copy yet", async () => {
    const user = userEvent.setup();
    const text = "Run this:\n\n```sh\nls -la\n```\n\nThen **check**.";
    const view = render(<ChatView messages={reply(text, true)} />, { wrapper: ThemeWrapper });
    const bubble = screen.getByTestId("assistant-bubble");
    const block = within(bubble).getByTestId("code-block");
    expect(within(bubble).getAllByRole("button", { name: "Copy" })).toHaveLength(1);

    await user.click(within(block).getByRole("button", { name: "Copy" }));
    expect(await navigator.clipboard.readText()).toBe("ls -la");
    expect(within(block).getByRole("button", { name: "Copied" })).toBeInTheDocument();

    view.rerender(<ChatView messages={reply(text, false)} />);
    const buttons = within(bubble).getAllByRole("button", { name: /Cop/ });
    expect(buttons).toHaveLength(2);
    await user.click(buttons[1]);
    expect(await navigator.clipboard.readText()).toBe(text);
  });
});
