import { useState, type RefObject } from "react";
import { Box, CloseButton, Kbd, Paper, Stack, Text, TextInput } from "@mantine/core";
import { IconSearch } from "@tabler/icons-react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type RecentSession } from "../types";
import type { ChatController } from "../chat/useChat";
import { SectionState } from "../SectionState";
import { HistoryRow } from "./HistoryRow";
import { SearchResults } from "./SearchResults";
import { exportConversation, type ExportFormat } from "./exportConversation";
import { useChatSearch } from "./useChatSearch";
import { useHistory } from "./useHistory";
import classes from "./Dashboard.module.css";

/**
 * React keys for the rows. The backend's ids are not trusted to be unique: a repeated
 * id would make React keep a stale row, so each repeat gets its own key.
 */
export function rowKeys(sessions: RecentSession[]): string[] {
  const seen = new Map<string, number>();
  return sessions.map((session) => {
    const count = seen.get(session.id) ?? 0;
    seen.set(session.id, count + 1);
    return JSON.stringify([session.id, count]);
  });
}

interface Props {
  chat: ChatController;
  /** The search field, for the shortcut that focuses it. */
  searchRef?: RefObject<HTMLInputElement | null>;
}

export function HistoryList({ chat, searchRef }: Props) {
  const setStatus = useSetStatus();
  const history = useHistory();
  const [query, setQuery] = useState("");
  const search = useChatSearch(query);
  const { data: sessions, set: setSessions } = history;
  const keys = rowKeys(sessions);

  const rename = async (session: RecentSession, title: string) => {
    try {
      setSessions(await invoke("rename_recent_session", { sessionId: session.id, title }));
      setStatus(`Renamed conversation: ${title}`);
    } catch (error) {
      setStatus(`Rename conversation failed: ${errorText(error)}`);
    }
  };

  const remove = async (session: RecentSession) => {
    try {
      setSessions(await invoke("delete_recent_session", { sessionId: session.id }));
      if (chat.activeRef.current === session.id) chat.clearConversation();
      setStatus(`Deleted conversation: ${session.title}`);
    } catch (error) {
      setStatus(`Delete conversation failed: ${errorText(error)}`);
    }
  };

  const exportAs = async (session: RecentSession, format: ExportFormat) => {
    try {
      const written = await exportConversation(session, format);
      if (written !== null) setStatus(`Exported conversation to ${written}`);
    } catch (error) {
      setStatus(`Export failed: ${errorText(error)}`);
    }
  };

  return (
    <>
      <TextInput
        ref={searchRef}
        size="xs"
        placeholder="Search conversations"
        aria-label="Search conversations"
        leftSection={<IconSearch size={14} />}
        rightSectionWidth={query === "" ? 48 : undefined}
        rightSection={
          query === "" ? (
            <Kbd size="xs">Ctrl K</Kbd>
          ) : (
            <CloseButton size="sm" aria-label="Clear search" onClick={() => setQuery("")} />
          )
        }
        value={query}
        onChange={(event) => setQuery(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key !== "Escape" || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          setQuery("");
          event.currentTarget.blur();
        }}
      />
      <Text fz="xs" fw={600} c="dimmed" px="xs">
        {query.trim() === "" ? "CHAT HISTORY" : "SEARCH RESULTS"}
      </Text>
      <Box className={classes.history}>
        {query.trim() !== "" ? (
          <SearchResults
            search={search}
            activeId={chat.activeConversation}
            onOpen={(hit) => void chat.openConversation({ id: hit.id, title: hit.title, meta: hit.meta })}
          />
        ) : (
          <SectionState section={history} what="chat history" />
        )}
        {query.trim() !== "" || !history.loaded ? null : sessions.length === 0 ? (
          <Paper withBorder radius="md" p="sm" className={classes.emptyHistory}>
            <Text fz="sm" fw={600}>
              No chat history yet
            </Text>
            <Text fz="xs" c="dimmed">
              Conversations will appear here after your first message.
            </Text>
          </Paper>
        ) : (
          <Stack gap={2}>
            {sessions.map((session, index) => (
              <HistoryRow
                key={keys[index]}
                session={session}
                active={chat.activeConversation === session.id}
                onOpen={(item) => void chat.openConversation(item)}
                onRename={(item, title) => void rename(item, title)}
                onDelete={(item) => void remove(item)}
                onExport={(item, format) => void exportAs(item, format)}
              />
            ))}
          </Stack>
        )}
      </Box>
    </>
  );
}
