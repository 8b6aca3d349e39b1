import { invoke } from "../ipc";
import type { RecentSession } from "../types";

export type ExportFormat = "markdown" | "json";

const EXTENSION: Record<ExportFormat, string> = { markdown: "md", json: "json" };
export const EXPORT_TITLE: Record<ExportFormat, string> = {
  markdown: "Export as Markdown",
  json: "Export as JSON",
};

/** A file name the desktop's file systems accept, from a conversation's title. */
export function exportFileName(title: string, format: ExportFormat): string {
  const base = Array.from(title.replace(/[\\/:*?"<>|\p{Cc}]+/gu, " ").replace(/\s+/g, " ").trim())
    .slice(0, 80)
    .join("")
    .replace(/^\.+/, "")
    .trim();
  return `${base === "" ? "conversation" : base}.${EXTENSION[format]}`;
}

/**
 * Asks the desktop where to save, then writes the conversation there. Resolves to the
 * path written, or null when the user cancelled the dialog; rejects with the reason.
 */
export async function exportConversation(session: RecentSession, format: ExportFormat): Promise<string | null> {
  const path = await invoke("plugin:dialog|save", {
    defaultName: exportFileName(session.title, format),
    title: EXPORT_TITLE[format],
  });
  if (path === null || path === "") return null;
  return invoke("export_chat_session", { sessionId: session.id, format, path });
}
