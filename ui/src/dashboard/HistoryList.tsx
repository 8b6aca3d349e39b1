import { Box, Paper, Stack, Text } from "@mantine/core";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type RecentSession } from "../types";
import type { ChatController } from "../chat/useChat";
import { SectionState } from "../SectionState";
import { HistoryRow } from "./HistoryRow";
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

export function HistoryList({ chat }: { chat: ChatController }) {
  const setStatus = useSetStatus();
  const history = useHistory();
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

  return (
    <>
      <Text fz="xs" fw={600} c="dimmed" px="xs">
        CHAT HISTORY
      </Text>
      <Box className={classes.history}>
        <SectionState section={history} what="chat history" />
        {!history.loaded ? null : sessions.length === 0 ? (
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
              />
            ))}
          </Stack>
        )}
      </Box>
    </>
  );
}
