import { useState, type FormEvent } from "react";
import {
  Alert,
  Button,
  Group,
  Modal,
  NumberInput,
  SegmentedControl,
  Select,
  Stack,
  Text,
  Textarea,
  TextInput,
} from "@mantine/core";
import { IconAlertCircle } from "@tabler/icons-react";
import type { CreateTaskPayload, IntervalUnit, ScheduleMode } from "../types";
import { errorText } from "../types";
import { buildTaskPayload, INITIAL_TASK_FORM, normaliseIntervalValue, type TaskForm } from "./logic";

const MODE_HINTS: Record<ScheduleMode, string> = {
  interval: "按固定间隔执行，如每 30 分钟、每 1 小时、每天。",
  cron: "使用标准 Cron 表达式，例如 0 9 * * *。",
  once: "只执行一次，执行后任务会自动结束。",
};

interface Props {
  opened: boolean;
  creating: boolean;
  onClose: () => void;
  onCreate: (payload: CreateTaskPayload) => Promise<void>;
}

export function CreateTaskDialog({ opened, creating, onClose, onCreate }: Props) {
  const [form, setForm] = useState<TaskForm>(INITIAL_TASK_FORM);
  const [error, setError] = useState<string | null>(null);
  const set = <K extends keyof TaskForm>(key: K, value: TaskForm[K]) =>
    setForm((current) => ({ ...current, [key]: value }));

  const close = () => {
    setForm(INITIAL_TASK_FORM);
    setError(null);
    onClose();
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (creating) return;
    // The browser enforces the required fields; this keeps the rule when it is bypassed.
    if (!event.currentTarget.checkValidity()) return;
    setError(null);
    try {
      await onCreate(buildTaskPayload(form));
      setForm(INITIAL_TASK_FORM);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <Modal opened={opened} onClose={close} title="新建任务" size={560} centered>
      <form onSubmit={submit}>
        <Stack gap="sm">
          <TextInput
            label="任务名称"
            placeholder="任务名称"
            required
            value={form.name}
            onChange={(event) => set("name", event.currentTarget.value)}
          />
          <TextInput
            label="描述（可选）"
            placeholder="简短说明这个任务的用途"
            value={form.description}
            onChange={(event) => set("description", event.currentTarget.value)}
          />
          <Stack gap={6}>
            <Text fz="sm" fw={500}>
              调度方式
            </Text>
            <SegmentedControl
              fullWidth
              value={form.scheduleMode}
              onChange={(value) => set("scheduleMode", value as ScheduleMode)}
              data={[
                { label: "间隔重复", value: "interval" },
                { label: "Cron 表达式", value: "cron" },
                { label: "一次性", value: "once" },
              ]}
            />
            <Text fz="xs" c="dimmed">
              {MODE_HINTS[form.scheduleMode]}
            </Text>
          </Stack>
          {form.scheduleMode === "interval" && (
            <Group grow align="flex-start">
              <NumberInput
                aria-label="间隔"
                min={1}
                max={999}
                allowDecimal={false}
                allowNegative={false}
                clampBehavior="strict"
                value={form.intervalValue}
                onChange={(value) => set("intervalValue", normaliseIntervalValue(value))}
              />
              <Select
                aria-label="间隔单位"
                data={[
                  { label: "分钟", value: "minute" },
                  { label: "小时", value: "hour" },
                  { label: "天", value: "day" },
                ]}
                value={form.intervalUnit}
                onChange={(value) => set("intervalUnit", (value ?? "hour") as IntervalUnit)}
              />
            </Group>
          )}
          {form.scheduleMode === "cron" && (
            <TextInput
              label="Cron 表达式"
              placeholder="例如：0 9 * * *"
              required
              value={form.cronExpr}
              onChange={(event) => set("cronExpr", event.currentTarget.value)}
            />
          )}
          {form.scheduleMode === "once" && (
            <TextInput
              label="执行时间"
              type="datetime-local"
              required
              value={form.runAt}
              onChange={(event) => set("runAt", event.currentTarget.value)}
            />
          )}
          <Textarea
            label="AI 指令 / Prompt"
            placeholder="AI 指令（如：帮我总结新闻）"
            required
            autosize
            minRows={3}
            value={form.prompt}
            onChange={(event) => set("prompt", event.currentTarget.value)}
          />
          {error && (
            <Alert color="red" variant="light" icon={<IconAlertCircle size={16} />}>
              {error}
            </Alert>
          )}
          <Group justify="flex-end" gap="sm">
            <Button variant="default" onClick={close}>
              取消
            </Button>
            <Button color="dark" type="submit" loading={creating}>
              创建
            </Button>
          </Group>
        </Stack>
      </form>
    </Modal>
  );
}
