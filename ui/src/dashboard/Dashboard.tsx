import { useCallback, useEffect, useRef, useState } from "react";
import { ActionIcon, Badge, Box, Button, Divider, Group, Image, NavLink, Paper, Stack, Text } from "@mantine/core";
import { IconPlus, IconUser } from "@tabler/icons-react";
import { invoke, listen, openUrl, type Unlisten } from "../ipc";
import { pricingUrl } from "../config";
import {
  errorText,
  type AccountProfile,
  type AppSettings,
  type ChannelSummary,
  type ChatChunkPayload,
  type ChatDonePayload,
  type GatewayStatus,
  type OpenClawConnectionInfo,
  type RecentSession,
  type SkillItem,
  type TaskItem,
} from "../types";
import { useChat } from "../chat/useChat";
import { ChatView } from "../chat/ChatView";
import { Composer } from "../chat/Composer";
import { useChannelActions, useSkillActions, useTaskActions } from "../views/actions";
import { TasksView } from "../views/TasksView";
import { SkillsView } from "../views/SkillsView";
import { ChannelsView } from "../views/ChannelsView";
import { AccountDialog, type DialogTab } from "./AccountDialog";
import { HistoryRow } from "./HistoryRow";
import { TABS, type TabKey } from "./tabs";
import logoUrl from "../assets/logo.svg";
import classes from "./Dashboard.module.css";

export const HISTORY_REFRESH_MS = 10_000;
const DEFAULT_CONTROL_URL = "http://127.0.0.1:18791/";

const DEFAULT_SETTINGS: AppSettings = {
  theme: "sunset",
  dock_side: "right",
  auto_start: false,
  always_on_top: true,
  auto_check_updates: true,
};
const EMPTY_CONNECTION: OpenClawConnectionInfo = { api_url: "", api_key: "" };

export function Dashboard({ onSignOut }: { onSignOut: () => void }) {
  const [activeTab, setActiveTab] = useState<TabKey>("chat");
  const [gatewayStatus, setGatewayStatus] = useState<GatewayStatus | null>(null);
  const [skills, setSkills] = useState<SkillItem[]>([]);
  const [tasks, setTasks] = useState<TaskItem[]>([]);
  const [channels, setChannels] = useState<ChannelSummary[]>([]);
  const [, setSettings] = useState<AppSettings>(DEFAULT_SETTINGS);
  const [recent, setRecent] = useState<RecentSession[]>([]);
  const [statusLine, setStatusLine] = useState("Ready");

  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogTab, setDialogTab] = useState<DialogTab>("account");
  const [connection, setConnection] = useState<OpenClawConnectionInfo>(EMPTY_CONNECTION);
  const [connectionLoading, setConnectionLoading] = useState(false);
  const [showApiKey, setShowApiKey] = useState(false);
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [profileLoading, setProfileLoading] = useState(false);
  const [profileError, setProfileError] = useState<string | null>(null);

  // Answers that arrive after the dashboard went away are dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setStatus = useCallback((text: string) => {
    if (mounted.current) setStatusLine(text);
  }, []);

  const fullRefresh = useCallback(async () => {
    try {
      const [gateway, skillList, taskList, channelList, settings, sessions] = await Promise.all([
        invoke<GatewayStatus>("get_gateway_status"),
        invoke<SkillItem[]>("list_skills"),
        invoke<TaskItem[]>("list_tasks"),
        invoke<ChannelSummary[]>("list_channels"),
        invoke<AppSettings>("load_settings"),
        invoke<RecentSession[]>("list_recent_sessions"),
      ]);
      if (!mounted.current) return;
      setGatewayStatus(gateway);
      setSkills(skillList);
      setTasks(taskList);
      setChannels(channelList);
      setSettings(settings);
      setRecent(sessions);
    } catch (error) {
      setStatus(`Load failed: ${errorText(error)}`);
    }
  }, [setStatus]);

  const historyRefresh = useCallback(async () => {
    try {
      const sessions = await invoke<RecentSession[]>("list_recent_sessions");
      if (mounted.current) setRecent(sessions);
    } catch {
      // The next refresh tries again.
    }
  }, []);

  const chat = useChat({
    setStatus,
    fullRefresh: () => void fullRefresh(),
    historyRefresh: () => void historyRefresh(),
    showChatTab: () => setActiveTab("chat"),
  });
  const { handleChunk, handleDone } = chat;

  const taskActions = useTaskActions(setTasks, setStatus);
  const skillActions = useSkillActions(setSkills, setStatus);
  const channelActions = useChannelActions(setChannels, setStatus);

  useEffect(() => {
    void fullRefresh();
    let gone = false;
    const unlisteners: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then((unlisten) => (gone ? unlisten() : unlisteners.push(unlisten)));
    keep(listen<ChatChunkPayload>("chat_chunk", (payload) => !gone && handleChunk(payload)));
    keep(listen<ChatDonePayload>("chat_done", (payload) => !gone && handleDone(payload)));
    const timer = setInterval(() => void historyRefresh(), HISTORY_REFRESH_MS);
    return () => {
      gone = true;
      clearInterval(timer);
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [fullRefresh, historyRefresh, handleChunk, handleDone]);

  const selectTab = (key: TabKey) => {
    if (key === "pricing") {
      void openUrl(pricingUrl()).catch(() => undefined);
      return;
    }
    setActiveTab(key);
  };

  const renameSession = async (session: RecentSession, title: string) => {
    try {
      const sessions = await invoke<RecentSession[]>("rename_recent_session", { sessionId: session.id, title });
      if (mounted.current) setRecent(sessions);
      setStatus(`Renamed conversation: ${title}`);
    } catch (error) {
      setStatus(`Rename conversation failed: ${errorText(error)}`);
    }
  };

  const deleteSession = async (session: RecentSession) => {
    try {
      const sessions = await invoke<RecentSession[]>("delete_recent_session", { sessionId: session.id });
      if (!mounted.current) return;
      setRecent(sessions);
      if (chat.activeRef.current === session.id) chat.clearConversation();
      setStatus(`Deleted conversation: ${session.title}`);
    } catch (error) {
      setStatus(`Delete conversation failed: ${errorText(error)}`);
    }
  };

  const openControl = async () => {
    try {
      await invoke("open_openclaw_control");
      setStatus("OpenClaw dashboard opened");
    } catch (error) {
      setStatus(`Open OpenClaw failed: ${errorText(error)}`);
    }
  };

  const openDialog = () => {
    setDialogOpen(true);
    setDialogTab("account");
    setShowApiKey(false);
    setProfileError(null);

    setConnectionLoading(true);
    invoke<OpenClawConnectionInfo>("get_openclaw_connection")
      .then(
        (info) => mounted.current && setConnection(info),
        (error) => {
          setStatus(`Load OpenClaw config failed: ${errorText(error)}`);
          if (mounted.current) setConnection(EMPTY_CONNECTION);
        },
      )
      .finally(() => mounted.current && setConnectionLoading(false));

    setProfileLoading(true);
    setProfileError(null);
    invoke<AccountProfile>("get_account_profile")
      .then(
        (loaded) => mounted.current && setProfile(loaded),
        (error) => {
          const text = errorText(error);
          if (mounted.current) {
            setProfile(null);
            setProfileError(text);
          }
          setStatus(`Load account profile failed: ${text}`);
        },
      )
      .finally(() => mounted.current && setProfileLoading(false));
  };

  const connectionText =
    gatewayStatus === null ? "Connecting" : gatewayStatus.connected ? "Connected" : "Offline";

  return (
    <Box className={classes.page}>
      <Box className={classes.frame}>
        <Box component="aside" className={classes.sidebar}>
          <Group gap={8} px="xs" pt="xs" wrap="nowrap">
            <Image src={logoUrl} alt="" w={24} h={24} radius="sm" />
            <Text fw={700}>Quillfen AI</Text>
            <Badge variant="outline" color="gray">
              Beta
            </Badge>
          </Group>
          <Button
            variant="default"
            leftSection={<IconPlus size={16} />}
            justify="flex-start"
            fullWidth
            onClick={chat.newChat}
          >
            New Chat
          </Button>
          <Stack gap={2} component="nav">
            {TABS.map(({ key, label, Icon }) => (
              <NavLink
                key={key}
                label={label}
                leftSection={<Icon size={16} />}
                active={activeTab === key}
                onClick={() => selectTab(key)}
                className={classes.navLink}
              />
            ))}
          </Stack>
          <Divider />
          <Text fz="xs" fw={600} c="dimmed" px="xs">
            CHAT HISTORY
          </Text>
          <Box className={classes.history}>
            {recent.length === 0 ? (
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
                {recent.map((session) => (
                  <HistoryRow
                    key={session.id}
                    session={session}
                    active={chat.activeConversation === session.id}
                    onOpen={(item) => void chat.openConversation(item)}
                    onRename={(item, title) => void renameSession(item, title)}
                    onDelete={(item) => void deleteSession(item)}
                  />
                ))}
              </Stack>
            )}
          </Box>
          <Group className={classes.sidebarFooter}>
            <ActionIcon variant="default" size="lg" radius="xl" aria-label="Account" onClick={openDialog}>
              <IconUser size={18} />
            </ActionIcon>
          </Group>
        </Box>

        <Box component="main" className={classes.main}>
          <Group justify="space-between" className={classes.header} wrap="nowrap">
            <Group gap="sm">
              <Text fw={700} fz="lg">
                Quillfen
              </Text>
              <Badge variant="dot" color={gatewayStatus?.connected ? "green" : "gray"} data-testid="connection-badge">
                {connectionText}
              </Badge>
            </Group>
            <Group gap="sm">
              <Text fz="sm" c="dimmed">
                Free
              </Text>
              <Button variant="outline" className={classes.upgrade} onClick={() => void openControl()}>
                Upgrade
              </Button>
            </Group>
          </Group>

          <Box className={classes.body}>
            {activeTab === "chat" && <ChatView messages={chat.messages} />}
            {activeTab === "skills" && <SkillsView skills={skills} actions={skillActions} />}
            {activeTab === "tasks" && <TasksView tasks={tasks} actions={taskActions} />}
            {activeTab === "channels" && <ChannelsView channels={channels} actions={channelActions} />}
          </Box>

          {activeTab === "chat" && (
            <Box className={classes.composerArea}>
              <Composer
                value={chat.composerText}
                sending={chat.sending}
                onChange={chat.setComposerText}
                onSend={() => void chat.send()}
              />
            </Box>
          )}
          <Group justify="space-between" className={classes.footer} wrap="nowrap">
            <Text fz="xs" c="dimmed" truncate data-testid="status-line">
              {statusLine}
            </Text>
            <Text fz="xs" c="dimmed" style={{ flexShrink: 0 }} data-testid="control-url">
              {gatewayStatus?.control_url || DEFAULT_CONTROL_URL}
            </Text>
          </Group>
        </Box>
      </Box>

      <AccountDialog
        opened={dialogOpen}
        tab={dialogTab}
        onTabChange={setDialogTab}
        onClose={() => setDialogOpen(false)}
        connection={connection}
        connectionLoading={connectionLoading}
        showApiKey={showApiKey}
        onToggleApiKey={() => setShowApiKey((shown) => !shown)}
        profile={profile}
        profileLoading={profileLoading}
        profileError={profileError}
        onUpgrade={() => void openUrl(pricingUrl()).catch(() => undefined)}
        onLogOut={() => {
          setDialogOpen(false);
          onSignOut();
        }}
      />
    </Box>
  );
}
