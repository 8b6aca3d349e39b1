import { Box, Paper, Stack, Text } from "@mantine/core";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type RecentSession } from "../types";
import type { ChatController } from "../chat/useChat";
import { HistoryRow } from "./HistoryRow";
import classes from "./Dashboard.module.css";

interface Props {
  sessions: RecentSession[];
  setSessions: (sessions: RecentSession[]) => void;
  chat: ChatController;
}

export function HistoryList({ sessions, setSessions, chat }: Props) {
  const setStatus = useSetStatus();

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
        {sessions.length === 0 ? (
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
            {sessions.map((session) => (
              <HistoryRow
                key={session.id}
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
