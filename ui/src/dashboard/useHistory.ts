import { useEffect } from "react";
import { invoke } from "../ipc";
import { conversationOf } from "../chat/useChat";
import type { RecentSession } from "../types";
import { useBackendEvent } from "../useBackendEvent";
import { useSection } from "../useSection";

export const HISTORY_REFRESH_MS = 10_000;

const NO_SESSIONS: RecentSession[] = [];
const listSessions = () => invoke("list_recent_sessions");

/** The conversation list: loaded on its own, after every reply and every 10 seconds. */
export function useHistory() {
  const history = useSection(listSessions, NO_SESSIONS);
  const { reload } = history;

  useEffect(() => {
    // Background refreshes fail quietly: the next one tries again.
    const timer = setInterval(() => void reload({ quiet: true }), HISTORY_REFRESH_MS);
    return () => clearInterval(timer);
  }, [reload]);

  useBackendEvent("chat_chunk", (payload) => {
    // A task run writes its own conversation: show it in the history as it grows.
    if (conversationOf(payload).startsWith("task-")) void reload({ quiet: true });
  });
  useBackendEvent("chat_done", () => void reload());

  return history;
}
