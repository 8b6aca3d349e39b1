import { useRef, useState, type KeyboardEvent } from "react";
import { ActionIcon, Box, Group, Menu, Text, TextInput } from "@mantine/core";
import { IconBraces, IconDots, IconMarkdown, IconMessageCircle, IconPencil, IconTrash } from "@tabler/icons-react";
import type { RecentSession } from "../types";
import { EXPORT_TITLE, type ExportFormat } from "./exportConversation";
import classes from "./Dashboard.module.css";

interface Props {
  session: RecentSession;
  active: boolean;
  onOpen: (session: RecentSession) => void;
  onRename: (session: RecentSession, title: string) => void;
  onDelete: (session: RecentSession) => void;
  onExport: (session: RecentSession, format: ExportFormat) => void;
}

export function HistoryRow({ session, active, onOpen, onRename, onDelete, onExport }: Props) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(session.title);
  // Enter and the blur that follows must commit only once.
  const editingRef = useRef(false);

  const startRename = () => {
    editingRef.current = true;
    setDraft(session.title);
    setEditing(true);
  };

  const commit = () => {
    if (!editingRef.current) return;
    editingRef.current = false;
    setEditing(false);
    const title = draft.trim();
    setDraft(session.title);
    if (title === "" || title === session.title) return;
    onRename(session, title);
  };

  const cancel = () => {
    editingRef.current = false;
    setEditing(false);
    setDraft(session.title);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (event.key === "Enter") {
      event.preventDefault();
      commit();
    } else if (event.key === "Escape") {
      event.preventDefault();
      cancel();
    }
  };

  return (
    <Box
      className={classes.historyRow}
      data-active={active || editing || undefined}
      data-testid="history-row"
      onClick={() => {
        if (!editing) onOpen(session);
      }}
    >
      <Group gap={8} wrap="nowrap" align="flex-start">
        <IconMessageCircle size={16} className={classes.historyIcon} />
        <Box style={{ flex: 1, minWidth: 0 }}>
          {editing ? (
            <TextInput
              size="xs"
              autoFocus
              aria-label="Conversation title"
              value={draft}
              onChange={(event) => setDraft(event.currentTarget.value)}
              onKeyDown={onKeyDown}
              onBlur={commit}
              onClick={(event) => event.stopPropagation()}
            />
          ) : (
            <Text fw={600} fz="sm" truncate>
              {session.title}
            </Text>
          )}
          <Text fz="xs" c="dimmed" truncate>
            {session.meta}
          </Text>
        </Box>
        <Menu position="bottom-end" withinPortal shadow="md" returnFocus={false}>
          <Menu.Target>
            <ActionIcon
              variant="subtle"
              color="gray"
              size="sm"
              aria-label="Chat history actions"
              onClick={(event) => event.stopPropagation()}
            >
              <IconDots size={14} />
            </ActionIcon>
          </Menu.Target>
          <Menu.Dropdown onClick={(event) => event.stopPropagation()}>
            <Menu.Item leftSection={<IconPencil size={14} />} onClick={startRename}>
              Rename
            </Menu.Item>
            <Menu.Item leftSection={<IconMarkdown size={14} />} onClick={() => onExport(session, "markdown")}>
              {EXPORT_TITLE.markdown}
            </Menu.Item>
            <Menu.Item leftSection={<IconBraces size={14} />} onClick={() => onExport(session, "json")}>
              {EXPORT_TITLE.json}
            </Menu.Item>
            <Menu.Item color="red" leftSection={<IconTrash size={14} />} onClick={() => onDelete(session)}>
              Delete
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
      </Group>
    </Box>
  );
}
