import { lazy, Suspense } from "react";
import { Box, Center, Loader } from "@mantine/core";
import type { ChatController } from "../chat/useChat";
import { ChatView } from "../chat/ChatView";
import { Composer } from "../chat/Composer";
import { useTasks } from "../tasks/useTasks";
import { useSkills } from "../skills/useSkills";
import { useChannels } from "../channels/useChannels";
import type { TabKey } from "./tabs";
import classes from "./Dashboard.module.css";

// The views besides the chat load when first shown; their data loads at start.
const TasksView = lazy(() => import("../tasks/TasksView").then((module) => ({ default: module.TasksView })));
const SkillsView = lazy(() => import("../skills/SkillsView").then((module) => ({ default: module.SkillsView })));
const ChannelsView = lazy(() => import("../channels/ChannelsView").then((module) => ({ default: module.ChannelsView })));

const viewLoading = (
  <Center h="100%" mih={160} data-testid="view-loading">
    <Loader size="sm" color="gray" />
  </Center>
);

interface Props {
  activeTab: TabKey;
  chat: ChatController;
}

/**
 * The shown tab. Each feature's list and state live here, so they load at start and
 * outlast switching tabs.
 */
export function DashboardBody({ activeTab, chat }: Props) {
  const tasks = useTasks();
  const skills = useSkills();
  const channels = useChannels();

  return (
    <>
      <Box className={classes.body}>
        {activeTab === "chat" && <ChatView messages={chat.messages} />}
        {/* One boundary per view: leaving a view unmounts it (and its timers) even while the next one loads. */}
        {activeTab === "skills" && <Suspense fallback={viewLoading}><SkillsView actions={skills} /></Suspense>}
        {activeTab === "tasks" && <Suspense fallback={viewLoading}><TasksView actions={tasks} /></Suspense>}
        {activeTab === "channels" && <Suspense fallback={viewLoading}><ChannelsView actions={channels} /></Suspense>}
      </Box>
      {activeTab === "chat" && (
        <Box className={classes.composerArea}>
          <Composer
            value={chat.composerText}
            sending={chat.sending}
            streaming={chat.streaming}
            stopPending={chat.stopPending}
            onChange={chat.setComposerText}
            onSend={() => void chat.send()}
            onStop={chat.stop}
            lastMessage={chat.lastMessage}
          />
        </Box>
      )}
    </>
  );
}
