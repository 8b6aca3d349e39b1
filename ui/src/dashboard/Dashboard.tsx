import { useState } from "react";
import { Box } from "@mantine/core";
import { openUrl } from "../ipc";
import { pricingUrl } from "../config";
import { StatusLineProvider } from "../statusLine";
import { useChat } from "../chat/useChat";
import { AccountMenu } from "./AccountMenu";
import { DashboardBody } from "./DashboardBody";
import { Footer } from "./Footer";
import { Header } from "./Header";
import { HistoryList } from "./HistoryList";
import { Sidebar } from "./Sidebar";
import { useDashboardData } from "./useDashboardData";
import type { TabKey } from "./tabs";
import classes from "./Dashboard.module.css";

interface Props {
  onSignOut: () => void;
}

export function Dashboard(props: Props) {
  return (
    <StatusLineProvider>
      <Frame {...props} />
    </StatusLineProvider>
  );
}

function Frame({ onSignOut }: Props) {
  const [activeTab, setActiveTab] = useState<TabKey>("chat");
  const chat = useChat(() => setActiveTab("chat"));
  const data = useDashboardData();

  const selectTab = (key: TabKey) => {
    if (key === "pricing") {
      void openUrl(pricingUrl()).catch(() => undefined);
      return;
    }
    setActiveTab(key);
  };

  return (
    <Box className={classes.page}>
      <Box className={classes.frame}>
        <Sidebar
          activeTab={activeTab}
          onSelectTab={selectTab}
          onNewChat={chat.newChat}
          history={<HistoryList sessions={data.recent} setSessions={data.setRecent} chat={chat} />}
          footer={<AccountMenu onSignOut={onSignOut} />}
        />
        <Box component="main" className={classes.main}>
          <Header gatewayStatus={data.gatewayStatus} />
          <DashboardBody activeTab={activeTab} chat={chat} data={data} />
          <Footer controlUrl={data.gatewayStatus?.control_url} />
        </Box>
      </Box>
    </Box>
  );
}
