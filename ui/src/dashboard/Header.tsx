import { Badge, Button, Group, Text } from "@mantine/core";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type GatewayStatus } from "../types";
import classes from "./Dashboard.module.css";

export function Header({ gatewayStatus }: { gatewayStatus: GatewayStatus | null }) {
  const setStatus = useSetStatus();

  const openControl = async () => {
    try {
      await invoke("open_openclaw_control");
      setStatus("OpenClaw dashboard opened");
    } catch (error) {
      setStatus(`Open OpenClaw failed: ${errorText(error)}`);
    }
  };

  const connectionText = gatewayStatus === null ? "Connecting" : gatewayStatus.connected ? "Connected" : "Offline";

  return (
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
  );
}
