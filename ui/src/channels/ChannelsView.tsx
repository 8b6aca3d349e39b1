import {
  Badge,
  Button,
  Drawer,
  Group,
  Paper,
  PasswordInput,
  SimpleGrid,
  Stack,
  Text,
  TextInput,
  Title,
} from "@mantine/core";
import { SectionState } from "../SectionState";
import type { ChannelDraft } from "../types";
import type { Channels } from "./useChannels";
import { channelStatusText } from "./logic";
import classes from "./Channels.module.css";

const CREDENTIAL_FIELDS: {
  key: keyof ChannelDraft;
  label: string;
  placeholder: string;
  masked: boolean;
}[] = [
  { key: "appId", label: "App ID", placeholder: "cli_xxxxxxxxxxxxxxxx", masked: false },
  { key: "appSecret", label: "App Secret", placeholder: "xxxxxxxxxxxxxxxxxxxxxxxx", masked: true },
  { key: "botToken", label: "Bot Token", placeholder: "xxxxxxxxxxxxxxxxxxxxxxxx", masked: true },
];

function StatusBadge({ connected, status }: { connected: boolean; status?: string }) {
  return (
    <Badge color={connected ? "green" : "gray"} variant="light">
      {channelStatusText(status)}
    </Badge>
  );
}

export function ChannelsView({ actions }: { actions: Channels }) {
  const { detail, draft, verification, list } = actions;
  const channels = list.data;
  const resultText = verification?.message || detail?.lastError || "";
  const resultOk = verification?.ok === true;

  return (
    <Stack gap="md" className={classes.view}>
      <Stack gap={2}>
        <Title order={3}>Channels</Title>
        <Text c="dimmed" fz="sm">
          Connect AI to the apps you already use
        </Text>
        <Text c="dimmed" fz="xs">
          Feishu (Lark)
        </Text>
      </Stack>

      <SectionState section={list} what="channels" />

      <SimpleGrid cols={{ base: 1, md: 2 }} spacing="sm">
        {channels.map((channel) => (
          <Paper
            key={channel.id}
            withBorder
            p="md"
            radius="md"
            className={classes.channelCard}
            data-selected={actions.selected === channel.id || undefined}
            role="button"
            tabIndex={0}
            aria-label={channel.name}
            onClick={() => void actions.select(channel.id)}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") void actions.select(channel.id);
            }}
          >
            <Group justify="space-between" wrap="nowrap" mb={6}>
              <Text fw={700}>{channel.name}</Text>
              <StatusBadge connected={channel.connected} status={channel.status} />
            </Group>
            <Text fz="sm" c="dimmed">
              {channel.description}
            </Text>
            <Text fz="xs" c="dimmed" mt={8}>
              Click to configure
            </Text>
          </Paper>
        ))}
      </SimpleGrid>

      <Drawer
        opened={actions.selected !== null}
        onClose={actions.close}
        position="right"
        size={360}
        title={
          <Group gap="xs">
            <Text fw={700}>{detail?.name || "Channel"}</Text>
            <StatusBadge connected={detail?.connected ?? false} status={detail?.status} />
          </Group>
        }
      >
        <Stack gap="md">
          <Text fz="sm" c="dimmed">
            {detail?.description || "Connect OpenClaw to your bot."}
          </Text>
          {CREDENTIAL_FIELDS.filter((field) => detail?.fields?.includes(field.key)).map((field) => {
            const Input = field.masked ? PasswordInput : TextInput;
            return (
              <Input
                key={field.key}
                label={field.label}
                placeholder={field.placeholder}
                value={draft[field.key] ?? ""}
                onChange={(event) => actions.editDraft({ ...draft, [field.key]: event.currentTarget.value })}
              />
            );
          })}
          <Group gap="sm" grow>
            <Button
              variant="default"
              disabled={actions.verifying}
              loading={actions.verifying}
              onClick={() => void actions.verify()}
            >
              Verify
            </Button>
            {detail?.connected ? (
              <DisconnectButton actions={actions} color="dark" variant="filled" />
            ) : (
              <Button
                color="dark"
                disabled={actions.connecting || !actions.verified}
                loading={actions.connecting}
                onClick={() => void actions.connect()}
              >
                Connect
              </Button>
            )}
          </Group>
          {/* A failing channel can be removed as well as fixed. */}
          {!detail?.connected && detail?.status === "error" && (
            <DisconnectButton actions={actions} color="red" variant="light" />
          )}
          {resultText !== "" && (
            <Text fz="sm" c={resultOk ? "green.7" : "red.7"} data-testid="channel-result">
              {resultText}
            </Text>
          )}
        </Stack>
      </Drawer>
    </Stack>
  );
}

function DisconnectButton({
  actions,
  color,
  variant,
}: {
  actions: Channels;
  color: string;
  variant: "filled" | "light";
}) {
  return (
    <Button
      color={color}
      variant={variant}
      disabled={actions.disconnecting}
      loading={actions.disconnecting}
      onClick={() => void actions.disconnect()}
    >
      Disconnect
    </Button>
  );
}
