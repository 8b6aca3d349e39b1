import "./mantineStyles";
import { useCallback, useRef, useState } from "react";
import { Box } from "@mantine/core";
import { openUrl } from "../ipc";
import { pricingUrl } from "../config";
import { StatusLineProvider } from "../statusLine";
import { useChat } from "../chat/useChat";
import { useBackendEvent } from "../useBackendEvent";
import { startRunning, type Bootstrap } from "../useBootstrap";
import { AccountMenu } from "./AccountMenu";
import { DashboardBody } from "./DashboardBody";
import { Footer } from "./Footer";
import { GatewayBanner } from "./GatewayBanner";
import { Header } from "./Header";
import { HistoryList } from "./HistoryList";
import { Sidebar } from "./Sidebar";
import { useGatewayStatus } from "./useGatewayStatus";
import { useShortcuts } from "./useShortcuts";
import type { TabKey } from "./tabs";
import classes from "./Dashboard.module.css";

interface Props {
  onSignOut: () => void;
  /** The gateway start as the app follows it; absent, the gateway counts as ready. */
  bootstrap?: Bootstrap;
}

export function Dashboard(props: Props) {
  return (
    <StatusLineProvider>
      <Frame {...props} />
    </StatusLineProvider>
  );
}

function Frame({ onSignOut, bootstrap }: Props) {
  const [activeTab, setActiveTab] = useState<TabKey>("chat");
  const chat = useChat(() => setActiveTab("chat"));
  const gateway = useGatewayStatus();
  const restarting = bootstrap !== undefined && (startRunning(bootstrap.status) || bootstrap.busy);
  const searchRef = useRef<HTMLInputElement>(null);
  const focusSearch = useCallback(() => {
    searchRef.current?.focus();
    searchRef.current?.select();
  }, []);
  useBackendEvent("tray_new_chat", () => chat.newChat());
  useShortcuts({ newChat: chat.newChat, focusSearch, streaming: chat.streaming, stop: chat.stop });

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
          history={<HistoryList chat={chat} searchRef={searchRef} />}
          footer={<AccountMenu onSignOut={onSignOut} />}
        />
        <Box component="main" className={classes.main}>
          <Header gateway={gateway} restarting={restarting} />
          {bootstrap && <GatewayBanner bootstrap={bootstrap} />}
          <DashboardBody activeTab={activeTab} chat={chat} />
          <Footer controlUrl={gateway.data?.control_url} />
        </Box>
      </Box>
    </Box>
  );
}
