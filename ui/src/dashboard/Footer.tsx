import { Group, Text } from "@mantine/core";
import { useStatusText } from "../statusLine";
import classes from "./Dashboard.module.css";

const DEFAULT_CONTROL_URL = "http://127.0.0.1:18791/";

export function Footer({ controlUrl }: { controlUrl: string | undefined }) {
  const statusLine = useStatusText();
  return (
    <Group justify="space-between" className={classes.footer} wrap="nowrap">
      <Text fz="xs" c="dimmed" truncate data-testid="status-line">
        {statusLine}
      </Text>
      <Text fz="xs" c="dimmed" style={{ flexShrink: 0 }} data-testid="control-url">
        {controlUrl || DEFAULT_CONTROL_URL}
      </Text>
    </Group>
  );
}
