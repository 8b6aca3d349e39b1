import { Box } from "@mantine/core";
import type { ChatController } from "../chat/useChat";
import { ChatView } from "../chat/ChatView";
import { Composer } from "../chat/Composer";
import { TasksView } from "../tasks/TasksView";
import { useTaskActions } from "../tasks/useTaskActions";
import { SkillsView } from "../skills/SkillsView";
import { useSkillActions } from "../skills/useSkillActions";
import { ChannelsView } from "../channels/ChannelsView";
import { useChannelActions } from "../channels/useChannelActions";
import type { DashboardData } from "./useDashboardData";
import type { TabKey } from "./tabs";
import classes from "./Dashboard.module.css";

interface Props {
  activeTab: TabKey;
  chat: ChatController;
  data: DashboardData;
}

/** The shown tab. Its actions' state lives here, so it outlasts switching tabs. */
export function DashboardBody({ activeTab, chat, data }: Props) {
  const taskActions = useTaskActions(data.setTasks);
  const skillActions = useSkillActions(data.setSkills);
  const channelActions = useChannelActions(data.setChannels);

  return (
    <>
      <Box className={classes.body}>
        {activeTab === "chat" && <ChatView messages={chat.messages} />}
        {activeTab === "skills" && <SkillsView skills={data.skills} actions={skillActions} />}
        {activeTab === "tasks" && <TasksView tasks={data.tasks} actions={taskActions} />}
        {activeTab === "channels" && <ChannelsView channels={data.channels} actions={channelActions} />}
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
    </>
  );
}
