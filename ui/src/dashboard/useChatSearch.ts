import { useEffect, useState } from "react";
import { invoke } from "../ipc";
import { errorText, type ChatSearchHit } from "../types";

export const SEARCH_DEBOUNCE_MS = 250;
export const SEARCH_LIMIT = 30;

export interface ChatSearch {
  /** The query the hits answer; "" when nothing is searched. */
  query: string;
  hits: ChatSearchHit[];
  searching: boolean;
  error: string | null;
}

const IDLE: ChatSearch = { query: "", hits: [], searching: false, error: null };

/** Conversations matching `text`, asked for once typing pauses; a later query wins. */
export function useChatSearch(text: string): ChatSearch {
  const [state, setState] = useState<ChatSearch>(IDLE);
  const query = text.trim();

  useEffect(() => {
    if (query === "") {
      setState(IDLE);
      return;
    }
    let live = true;
    setState((current) => ({ ...current, searching: true }));
    const timer = setTimeout(() => {
      invoke("search_chat_sessions", { query, limit: SEARCH_LIMIT }).then(
        (hits) => live && setState({ query, hits, searching: false, error: null }),
        (error) => live && setState({ query, hits: [], searching: false, error: errorText(error) }),
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);

  return state;
}
