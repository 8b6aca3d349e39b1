import { useState } from "react";
import { ActionIcon, Group, Kbd, Popover, Stack, Text } from "@mantine/core";
import { useWindowEvent } from "@mantine/hooks";
import { IconKeyboard } from "@tabler/icons-react";

export const SHORTCUTS: { keys: string[]; what: string }[] = [
  { keys: ["Ctrl", "N"], what: "New chat" },
  { keys: ["Ctrl", "K"], what: "Search conversations" },
  { keys: ["Esc"], what: "Stop the reply, or close a dialog" },
  { keys: ["↑"], what: "Edit your last message (empty message box)" },
  { keys: ["Enter"], what: "Send" },
  { keys: ["Shift", "Enter"], what: "New line" },
];

/** A small popover listing the keyboard shortcuts. */
export function ShortcutsHelp() {
  const [opened, setOpened] = useState(false);
  // Escape closes it wherever the focus is; while it is open, Escape is its own.
  useWindowEvent("keydown", (event) => {
    if (opened && event.key === "Escape" && !event.isComposing && event.keyCode !== 229) setOpened(false);
  });
  return (
    <Popover position="bottom-end" shadow="md" withArrow opened={opened} onChange={setOpened}>
      <Popover.Target>
        <ActionIcon
          variant="subtle"
          color="gray"
          size="lg"
          aria-label="Keyboard shortcuts"
          aria-expanded={opened}
          onClick={() => setOpened((shown) => !shown)}
        >
          <IconKeyboard size={18} />
        </ActionIcon>
      </Popover.Target>
      <Popover.Dropdown aria-label="Keyboard shortcuts">
        <Stack gap={6} data-testid="shortcut-list">
          <Text fz="sm" fw={600}>
            Keyboard shortcuts
          </Text>
          {SHORTCUTS.map(({ keys, what }) => (
            <Group key={what} justify="space-between" gap="lg" wrap="nowrap">
              <Text fz="sm">{what}</Text>
              <Group gap={4} wrap="nowrap">
                {keys.map((key) => (
                  <Kbd key={key} size="xs">
                    {key}
                  </Kbd>
                ))}
              </Group>
            </Group>
          ))}
        </Stack>
      </Popover.Dropdown>
    </Popover>
  );
}
