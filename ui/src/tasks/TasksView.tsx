import { useEffect, useState } from "react";
import { ActionIcon, Box, Button, Group, Paper, Stack, Switch, Text, Title } from "@mantine/core";
import { IconClock, IconRefresh, IconTrash } from "@tabler/icons-react";
import { SectionState } from "../SectionState";
import type { Tasks } from "./useTasks";
import { filterTasks, nextRunText, scheduleText, type TaskFilter } from "./logic";
import { CreateTaskDialog } from "./CreateTaskDialog";
import classes from "./Tasks.module.css";

export const TASK_REFRESH_MS = 15_000;

export function TasksView({ actions }: { actions: Tasks }) {
  const [filter, setFilter] = useState<TaskFilter>("all");
  const [dialogOpen, setDialogOpen] = useState(false);
  const { refresh, list } = actions;
  const tasks = list.data;

  useEffect(() => {
    const timer = setInterval(() => void refresh(), TASK_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const enabledCount = tasks.filter((task) => task.enabled).length;
  const pills: { key: TaskFilter; label: string; count: number }[] = [
    { key: "all", label: "All", count: tasks.length },
    { key: "enabled", label: "Enabled", count: enabledCount },
    { key: "disabled", label: "Disabled", count: tasks.length - enabledCount },
  ];
  const shown = filterTasks(tasks, filter);

  return (
    <Stack gap="md" className={classes.view}>
      <Group justify="space-between" align="flex-start" wrap="nowrap">
        <Stack gap={4}>
          <Title order={3}>Scheduled Tasks</Title>
          <Text c="dimmed" fz="sm">
            Let AI run repetitive tasks on schedule · Auto-refreshes every 15s — tasks created via chat appear here
            too
          </Text>
        </Stack>
        <Group gap="xs" wrap="nowrap">
          <ActionIcon variant="default" aria-label="刷新任务列表" onClick={() => void refresh()}>
            <IconRefresh size={16} />
          </ActionIcon>
          <Button color="dark" onClick={() => setDialogOpen(true)}>
            + New Task
          </Button>
        </Group>
      </Group>

      <SectionState section={list} what="tasks" />

      {list.loaded && (
        <>
          <Group gap="xs">
            {pills.map((pill) => (
              <Button
                key={pill.key}
                radius="xl"
                size="xs"
                color="dark"
                variant={filter === pill.key ? "filled" : "default"}
                aria-pressed={filter === pill.key}
                onClick={() => setFilter(pill.key)}
              >
                {`${pill.label} (${pill.count})`}
              </Button>
            ))}
          </Group>

          {shown.length === 0 ? (
            <Paper className={classes.dashedCard} p="xl" radius="md">
              <Stack gap={4} align="center">
                <Text fw={600}>No tasks yet</Text>
                <Text c="dimmed" fz="sm" ta="center">
                  Click on the "New Task" button at the top right to create the first scheduled task.
                </Text>
              </Stack>
            </Paper>
          ) : (
            <Stack gap="sm">
              {shown.map((task) => (
                <Paper key={task.id} withBorder p="md" radius="md" data-testid="task-card">
                  <Group wrap="nowrap" align="flex-start" gap="md">
                    <Switch
                      color="green"
                      checked={task.enabled}
                      disabled={actions.togglingId === task.id}
                      aria-label={`Enable ${task.title}`}
                      onChange={(event) => void actions.toggle(task, event.currentTarget.checked)}
                      mt={2}
                    />
                    <Box style={{ flex: 1, minWidth: 0 }}>
                      <Group gap={8} wrap="nowrap">
                        <Text fw={800} truncate>
                          {task.title}
                        </Text>
                        <Text c="dimmed" fz="sm" style={{ flexShrink: 0 }}>
                          {task.status}
                        </Text>
                      </Group>
                      <Text fz="sm" c="gray.7">
                        {`${scheduleText(task.scheduleLabel)} · Next run ${nextRunText(task.nextRunLabel)}`}
                      </Text>
                      <Text fz="sm" truncate>
                        {task.description === "" ? task.prompt : task.description}
                      </Text>
                      <Text fz="xs" c="dimmed" truncate>
                        {task.prompt}
                      </Text>
                    </Box>
                    <Group gap={4} wrap="nowrap">
                      <ActionIcon variant="subtle" color="gray" aria-label="Task status">
                        <IconClock size={16} />
                      </ActionIcon>
                      <ActionIcon
                        variant="subtle"
                        color="gray"
                        aria-label="Delete task"
                        loading={actions.deletingId === task.id}
                        onClick={() => void actions.remove(task)}
                      >
                        <IconTrash size={16} />
                      </ActionIcon>
                    </Group>
                  </Group>
                </Paper>
              ))}
            </Stack>
          )}
        </>
      )}

      <CreateTaskDialog
        opened={dialogOpen}
        creating={actions.creating}
        onClose={() => setDialogOpen(false)}
        onCreate={actions.create}
      />
    </Stack>
  );
}
