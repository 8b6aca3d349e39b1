import { describe, expect, it } from "vitest";
import { steadyText } from "./steadyText";

describe("steady text of a streaming reply", () => {
  it.each([
    ["shows a paragraph as it grows", "Hello wor", "Hello wor"],
    ["holds back a fence opener still arriving", "Look:\n``", "Look:\n"],
    ["holds back a fence whose language is still arriving", "Look:\n```pyt", "Look:\n"],
    ["shows code inside an open fence as it grows", "```py\nprint(1", "```py\nprint(1"],
    ["holds back a closing fence still arriving", "```py\nprint(1)\n``", "```py\nprint(1)\n"],
    ["shows text after a closed fence", "```\nx\n```\nAnd th", "```\nx\n```\nAnd th"],
    ["keeps a pipe inside a fence as code", "```\n| not a table |\n", "```\n| not a table |\n"],
    ["holds back a table header until its delimiter row", "Totals:\n| a | b |\n", "Totals:\n"],
    ["holds back a table header while its delimiter row arrives", "| a | b |\n|--", ""],
    ["holds back a table row still arriving", "| a | b |\n|---|---|\n| 1 |", "| a | b |\n|---|---|\n"],
    ["shows a line of pipes that turned out not to be a table", "| a |\nplain", "| a |\nplain"],
    ["holds back a bare list marker", "Steps:\n-", "Steps:\n"],
    ["holds back a bare ordered marker", "Steps:\n12.", "Steps:\n"],
    ["shows a list item once it has words", "Steps:\n- first", "Steps:\n- first"],
    ["holds back a bare heading marker", "Intro\n##", "Intro\n"],
  ])("%s", (_case, text, expected) => {
    expect(steadyText(text)).toBe(expected);
  });

  it("only ever drops a suffix of the text", () => {
    const reply = "Intro\n| a | b |\n|---|---|\n| 1 | 2 |\n```ts\nconst x = 1;\n```\n- done\n";
    for (let end = 0; end <= reply.length; end++) {
      const text = reply.slice(0, end);
      expect(text.startsWith(steadyText(text))).toBe(true);
    }
    expect(steadyText(reply)).toBe(reply);
  });
});
