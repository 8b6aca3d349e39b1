import { Alert, Button, Group, Loader, Text } from "@mantine/core";
import { IconAlertCircle } from "@tabler/icons-react";
import type { Section } from "./useSection";

/** A section's first load under way, or its last load's failure with a way to try again. */
export function SectionState({ section, what }: { section: Pick<Section<unknown>, "error" | "loading" | "loaded" | "reload">; what: string }) {
  if (section.error !== null) {
    return (
      <Alert color="red" variant="light" p="xs" icon={<IconAlertCircle size={16} />} data-testid="section-error">
        <Group justify="space-between" wrap="nowrap" gap="xs">
          <Text fz="sm">{`Could not load ${what}: ${section.error}`}</Text>
          <Button size="compact-xs" variant="default" loading={section.loading} onClick={() => void section.reload()}>
            Retry
          </Button>
        </Group>
      </Alert>
    );
  }
  if (section.loading && !section.loaded) {
    return (
      <Group gap="xs" p="xs" data-testid="section-loading">
        <Loader size="xs" />
        <Text fz="sm" c="dimmed">{`Loading ${what}…`}</Text>
      </Group>
    );
  }
  return null;
}

