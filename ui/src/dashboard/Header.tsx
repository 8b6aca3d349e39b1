import { Badge, Button, Group, Text } from "@mantine/core";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText } from "../types";
import type { GatewaySection } from "./useGatewayStatus";
import { ShortcutsHelp } from "./ShortcutsHelp";
import classes from "./Dashboard.module.css";

interface Props {
  gateway: GatewaySection;
  /** A gateway start is under way. */
  restarting: boolean;
}

function badgeText({ gateway, restarting }: Props): string {
  if (restarting) return "Connecting";
  if (gateway.error !== null) return "Status unavailable";
  if (gateway.data === null) return "Connecting";
  return gateway.data.connected ? "Connected" : "Offline";
}

export function Header(props: Props) {
  const setStatus = useSetStatus();
  const { gateway } = props;

  const openControl = async () => {
    try {
      await invoke("open_openclaw_control");
      setStatus("OpenClaw dashboard opened");
    } catch (error) {
      setStatus(`Open OpenClaw failed: ${errorText(error)}`);
    }
  };

  const connected = !props.restarting && gateway.error === null && gateway.data?.connected === true;

  return (
    <Group justify="space-between" className={classes.header} wrap="nowrap">
      <Group gap="sm">
        <Text fw={700} fz="lg">
          Quillfen
        </Text>
        <Badge
          variant="dot"
          color={connected ? "green" : gateway.error !== null ? "red" : "gray"}
          title={gateway.error ?? undefined}
          data-testid="connection-badge"
        >
          {badgeText(props)}
        </Badge>
      </Group>
      <Group gap="sm">
        <ShortcutsHelp />
        <Text fz="sm" c="dimmed">
          Free
        </Text>
        <Button variant="outline" className={classes.upgrade} onClick={() => void openControl()}>
          Upgrade
        </Button>
      </Group>
    </Group>
  );
}
