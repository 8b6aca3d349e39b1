import type { ReactNode } from "react";
import { Badge, Box, Button, Divider, Group, Image, NavLink, Stack, Text } from "@mantine/core";
import { IconPlus } from "@tabler/icons-react";
import { TABS, type TabKey } from "./tabs";
import logoUrl from "../assets/logo.svg";
import classes from "./Dashboard.module.css";

interface Props {
  activeTab: TabKey;
  onSelectTab: (key: TabKey) => void;
  onNewChat: () => void;
  history: ReactNode;
  footer: ReactNode;
}

export function Sidebar({ activeTab, onSelectTab, onNewChat, history, footer }: Props) {
  return (
    <Box component="aside" className={classes.sidebar}>
      <Group gap={8} px="xs" pt="xs" wrap="nowrap">
        <Image src={logoUrl} alt="" w={24} h={24} radius="sm" />
        <Text fw={700}>Quillfen AI</Text>
        <Badge variant="outline" color="gray">
          Beta
        </Badge>
      </Group>
      <Button variant="default" leftSection={<IconPlus size={16} />} justify="flex-start" fullWidth onClick={onNewChat}>
        New Chat
      </Button>
      <Stack gap={2} component="nav">
        {TABS.map(({ key, label, Icon }) => (
          <NavLink
            key={key}
            label={label}
            leftSection={<Icon size={16} />}
            active={activeTab === key}
            onClick={() => onSelectTab(key)}
            className={classes.navLink}
          />
        ))}
      </Stack>
      <Divider />
      {history}
      <Group className={classes.sidebarFooter}>{footer}</Group>
    </Box>
  );
}
