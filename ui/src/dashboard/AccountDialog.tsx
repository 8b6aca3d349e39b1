import {
  Avatar,
  Box,
  Button,
  CloseButton,
  Divider,
  Group,
  Loader,
  Modal,
  Stack,
  Text,
  TextInput,
  Title,
  UnstyledButton,
} from "@mantine/core";
import { lazy, Suspense } from "react";
import { IconCpu, IconLogout, IconSettings, IconUser } from "@tabler/icons-react";
import type { AccountProfile, OpenClawConnectionInfo } from "../types";
import classes from "./Dashboard.module.css";

const ModelsPanel = lazy(() => import("../models/ModelsPanel").then((module) => ({ default: module.ModelsPanel })));

export type DialogTab = "account" | "settings" | "models";

interface Props {
  opened: boolean;
  tab: DialogTab;
  onTabChange: (tab: DialogTab) => void;
  onClose: () => void;
  connection: OpenClawConnectionInfo;
  connectionLoading: boolean;
  showApiKey: boolean;
  onToggleApiKey: () => void;
  profile: AccountProfile | null;
  profileLoading: boolean;
  profileError: string | null;
  onUpgrade: () => void;
  onLogOut: () => void;
}

function avatarLetter(profile: AccountProfile | null): string {
  const name = profile?.name ?? "";
  return name !== "" ? Array.from(name)[0] : "A";
}

export function AccountDialog(props: Props) {
  const { profile, connection, connectionLoading } = props;
  const entries = [
    { key: "account" as const, label: "Account", Icon: IconUser },
    { key: "settings" as const, label: "Settings", Icon: IconSettings },
    { key: "models" as const, label: "Models", Icon: IconCpu },
  ];

  return (
    <Modal
      opened={props.opened}
      onClose={props.onClose}
      withCloseButton={false}
      centered
      size="lg"
      padding={0}
      aria-label="Account and settings"
    >
      <Box className={classes.dialogBody}>
        <Stack className={classes.dialogNav} gap={4}>
          {entries.map(({ key, label, Icon }) => (
            <UnstyledButton
              key={key}
              className={classes.dialogNavEntry}
              data-active={props.tab === key || undefined}
              onClick={() => props.onTabChange(key)}
            >
              <Group gap={8} wrap="nowrap">
                <Icon size={16} />
                <Text fz="sm">{label}</Text>
              </Group>
            </UnstyledButton>
          ))}
        </Stack>
        <Box className={classes.dialogPanel}>
          {props.tab === "models" ? (
            <Suspense fallback={<Loader size="sm" />}>
              <ModelsPanel onClose={props.onClose} />
            </Suspense>
          ) : props.tab === "account" ? (
            <Stack gap="md" h="100%">
              <Group justify="space-between">
                <Title order={4}>Account</Title>
                <CloseButton aria-label="Close" onClick={props.onClose} />
              </Group>
              <Stack gap={8}>
                <Text fz="xs" fw={600} c="dimmed" tt="uppercase">
                  Profile
                </Text>
                <Group gap="md" wrap="nowrap">
                  <Avatar src={profile?.avatar || null} radius="xl" size="lg" alt={profile?.name || "avatar"}>
                    {avatarLetter(profile)}
                  </Avatar>
                  <Box style={{ minWidth: 0 }}>
                    {props.profileLoading && !profile ? (
                      <Loader size="xs" />
                    ) : (
                      <>
                        <Text fw={700} truncate>
                          {profile?.email}
                        </Text>
                        <Text fz="sm" c="dimmed">
                          {profile?.pkgCode}
                        </Text>
                      </>
                    )}
                  </Box>
                </Group>
                {props.profileError && (
                  <Text fz="sm" c="red.7">
                    {props.profileError}
                  </Text>
                )}
              </Stack>
              <Divider />
              <Stack gap={8}>
                <Text fz="xs" fw={600} c="dimmed" tt="uppercase">
                  Credits
                </Text>
                <Group justify="space-between">
                  <Text fz={32} fw={700} lh={1.1} data-testid="credit">
                    {profile?.credit}
                  </Text>
                  <Button variant="outline" className={classes.upgrade} onClick={props.onUpgrade}>
                    Upgrade
                  </Button>
                </Group>
              </Stack>
              <Box style={{ flex: 1 }} />
              <Divider />
              <UnstyledButton className={classes.logOut} onClick={props.onLogOut}>
                <Group gap={8}>
                  <IconLogout size={16} />
                  <Text fz="sm">Log Out</Text>
                </Group>
              </UnstyledButton>
            </Stack>
          ) : (
            <Stack gap="md">
              <Group justify="space-between">
                <Title order={4}>Settings</Title>
                <CloseButton aria-label="Close" onClick={props.onClose} />
              </Group>
              <Text fz="xs" fw={600} c="dimmed" tt="uppercase">
                Settings
              </Text>
              <TextInput
                label="API URL"
                readOnly
                value={connection.api_url}
                placeholder={connectionLoading ? "Loading..." : "No api url detected"}
              />
              <Group gap="xs" align="flex-end" wrap="nowrap">
                <TextInput
                  label="Api Key"
                  readOnly
                  type={props.showApiKey ? "text" : "password"}
                  value={connection.api_key}
                  placeholder={connectionLoading ? "Loading..." : "No api key detected"}
                  style={{ flex: 1 }}
                />
                <Button variant="default" onClick={props.onToggleApiKey}>
                  {props.showApiKey ? "Hide" : "Show"}
                </Button>
              </Group>
            </Stack>
          )}
        </Box>
      </Box>
    </Modal>
  );
}
