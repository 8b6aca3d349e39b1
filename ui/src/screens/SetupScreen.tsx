import { Badge, Box, Button, Group, Paper, Progress, SimpleGrid, Stack, Text, ThemeIcon, Title } from "@mantine/core";
import type { BootstrapStatus } from "../types";
import classes from "./SetupScreen.module.css";

export const SETUP_STEPS = [
  { phase: "bootstrap_downloading", label: "Prepare bundled runtime" },
  { phase: "bootstrap_installing", label: "Copy runtime locally" },
  { phase: "bootstrap_configuring", label: "Verify OpenClaw" },
  { phase: "gateway_starting", label: "Start gateway" },
] as const;

export type StepState = "done" | "current" | "pending";

export function stepStates(status: BootstrapStatus): StepState[] {
  const current = SETUP_STEPS.findIndex((step) => step.phase === status.phase);
  return SETUP_STEPS.map((step, index) => {
    if (status.ready || (current >= 0 && index < current)) return "done";
    if (step.phase === status.phase) return "current";
    return "pending";
  });
}

const STEP_COLOURS: Record<StepState, string> = { done: "teal", current: "blue", pending: "gray" };

interface Props {
  status: BootstrapStatus;
  busy: boolean;
  /** The start under way went silent: offer Retry instead of waiting on. */
  stalled: boolean;
  onStart: () => void;
  onRetry: () => void;
}

export function SetupScreen({ status, busy, stalled, onStart, onRetry }: Props) {
  const states = stepStates(status);
  const progress = Math.max(0, Math.min(100, Number(status.progress) || 0));

  let action;
  if (status.phase === "bootstrap_required") {
    action = (
      <Button color="dark" disabled={busy} onClick={onStart}>
        {busy ? "Starting..." : "Prepare Runtime"}
      </Button>
    );
  } else if (status.phase === "error" || (stalled && !status.ready)) {
    action = (
      <Button color="dark" disabled={busy} onClick={onRetry}>
        {busy ? "Retrying..." : "Retry Setup"}
      </Button>
    );
  } else if (!status.ready) {
    action = (
      <Button color="dark" disabled>
        Working...
      </Button>
    );
  }

  return (
    <Box className={classes.page}>
      <div className={classes.glowA} />
      <div className={classes.glowB} />
      <Paper className={classes.card} radius="lg" p="xl" shadow="xl">
        <Stack gap="lg">
          <Group justify="space-between" align="flex-start" wrap="nowrap">
            <Stack gap={6}>
              <Text tt="uppercase" fz="xs" fw={600} c="dimmed" lts={1.2}>
                First Launch Setup
              </Text>
              <Title order={2}>{status.headline}</Title>
              <Text c="dimmed" fz="md">
                {status.detail}
              </Text>
            </Stack>
            <Badge variant="light" color={status.ready ? "teal" : "gray"} style={{ flexShrink: 0 }}>
              {status.ready ? "Ready" : status.phase.replaceAll("_", " ")}
            </Badge>
          </Group>

          <Stack gap={6}>
            <Progress value={progress} color="teal" size="md" radius="xl" aria-label="Runtime setup progress" />
            <Group justify="space-between">
              <Text fz="xs" c="dimmed">
                Runtime setup
              </Text>
              <Text fz="xs" c="dimmed">
                {`${progress}%`}
              </Text>
            </Group>
          </Stack>

          <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="sm">
            {SETUP_STEPS.map((step, index) => {
              const state = states[index];
              return (
                <Paper
                  key={step.phase}
                  withBorder
                  p="sm"
                  radius="md"
                  className={classes.step}
                  data-state={state}
                  data-testid={`setup-step-${index + 1}`}
                >
                  <Group gap="sm" wrap="nowrap">
                    <ThemeIcon
                      radius="xl"
                      size="md"
                      color={STEP_COLOURS[state]}
                      variant={state === "pending" ? "light" : "filled"}
                    >
                      <Text fz="xs" fw={700}>
                        {index + 1}
                      </Text>
                    </ThemeIcon>
                    <Text fz="sm" fw={500}>
                      {step.label}
                    </Text>
                  </Group>
                </Paper>
              );
            })}
          </SimpleGrid>

          {status.error && (
            <Text c="red.7" fz="sm" className={classes.error}>
              {status.error}
            </Text>
          )}

          <Group justify="flex-end">{action}</Group>
        </Stack>
      </Paper>
    </Box>
  );
}
