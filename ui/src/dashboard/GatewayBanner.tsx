import { Button, Group, Loader, Text } from "@mantine/core";
import { startRunning, type Bootstrap } from "../useBootstrap";
import classes from "./Dashboard.module.css";

/** A slim line over the tab while the gateway is not there; the dashboard stays usable. */
export function GatewayBanner({ bootstrap }: { bootstrap: Bootstrap }) {
  const { status, busy, stalled } = bootstrap;
  if (status.ready) return null;
  const restarting = startRunning(status) || busy;
  const reason = status.error || status.detail || status.headline;
  const text = restarting ? "Gateway restarting…" : `Gateway stopped: ${reason}`;
  const offerRetry = !restarting || stalled;

  return (
    <Group
      className={classes.banner}
      data-state={restarting ? "restarting" : "stopped"}
      justify="space-between"
      wrap="nowrap"
      gap="sm"
      role="status"
      data-testid="gateway-banner"
    >
      <Group gap="xs" wrap="nowrap" style={{ minWidth: 0 }}>
        {restarting && <Loader size={12} />}
        <Text fz="sm" truncate>
          {text}
        </Text>
      </Group>
      {offerRetry && (
        <Button size="compact-sm" variant="default" onClick={bootstrap.retry}>
          Retry
        </Button>
      )}
    </Group>
  );
}
