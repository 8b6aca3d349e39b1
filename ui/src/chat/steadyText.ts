// While a reply streams, Markdown sees only the part whose shape cannot change with the
// next chunk. A line still arriving that may turn into a fence, a table row, a list
// item or a heading, and a table header still waiting for its delimiter row, wait
// until what follows decides them; everything else shows at once.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A line cut short that the next characters may turn into another kind of block.
const UNDECIDED_LINE = /^ {0,3}([`~|]|([-*+_=]+|\d{1,9}[.)]?|#{1,6})\s*$)/;
const TABLE_ROW = /^ {0,3}\|/;

/** The fence a list of complete lines leaves open, if any. */
function openFence(lines: string[]): string | null {
  let open: string | null = null;
  for (const line of lines) {
    const match = FENCE.exec(line);
    if (!match) continue;
    const marker = match[1];
    if (open === null) open = marker;
    else if (marker[0] === open[0] && marker.length >= open.length && line.trim() === marker) open = null;
  }
  return open;
}

export function steadyText(text: string): string {
  const lastBreak = text.lastIndexOf("\n");
  const complete = text.slice(0, lastBreak + 1);
  const lines = complete === "" ? [] : complete.slice(0, -1).split("\n");
  const inFence = openFence(lines) !== null;
  const tail = text.slice(lastBreak + 1);

  let shown = text;
  // Inside a fence every character is code and only appends, except a closing fence.
  if (inFence ? /^ {0,3}[`~]/.test(tail) : UNDECIDED_LINE.test(tail)) shown = complete;
  if (inFence) return shown;

  // A trailing table header without its delimiter row yet would show as a paragraph
  // of pipes and then jump into a table.
  let start = lines.length;
  while (start > 0 && TABLE_ROW.test(lines[start - 1])) start--;
  const run = lines.slice(start);
  if (run.length === 1 && shown === complete) {
    return lines
      .slice(0, start)
      .map((line) => `${line}\n`)
      .join("");
  }
  return shown;
}
