import { Box } from "@mantine/core";
import type { ChatController } from "../chat/useChat";
import { ChatView } from "../chat/ChatView";
import { Composer } from "../chat/Composer";
import { TasksView } from "../tasks/TasksView";
import { useTasks } from "../tasks/useTasks";
import { SkillsView } from "../skills/SkillsView";
import { useSkills } from "../skills/useSkills";
import { ChannelsView } from "../channels/ChannelsView";
import { useChannels } from "../channels/useChannels";
import type { TabKey } from "./tabs";
import classes from "./Dashboard.module.css";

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
        {activeTab === "skills" && <SkillsView actions={skills} />}
        {activeTab === "tasks" && <TasksView actions={tasks} />}
        {activeTab === "channels" && <ChannelsView actions={channels} />}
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
