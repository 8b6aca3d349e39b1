import type { CreateTaskPayload, IntervalUnit, ScheduleMode, TaskItem } from "../types";

export type TaskFilter = "all" | "enabled" | "disabled";

export function filterTasks(tasks: TaskItem[], filter: TaskFilter): TaskItem[] {
  if (filter === "enabled") return tasks.filter((task) => task.enabled);
  if (filter === "disabled") return tasks.filter((task) => !task.enabled);
  return tasks;
}

export function scheduleText(label: string): string {
  return label.startsWith("每") ? `Every ${label.slice(1)}` : label;
}

export function nextRunText(label: string | null | undefined): string {
  const text = label ?? "";
  return text.trim() === "" ? "soon" : text;
}

export interface TaskForm {
  name: string;
  description: string;
  scheduleMode: ScheduleMode;
  intervalValue: number;
  intervalUnit: IntervalUnit;
  cronExpr: string;
  runAt: string;
  prompt: string;
}

export const INITIAL_TASK_FORM: TaskForm = {
  name: "",
  description: "",
  scheduleMode: "interval",
  intervalValue: 1,
  intervalUnit: "hour",
  cronExpr: "",
  runAt: "",
  prompt: "",
};

export function buildTaskPayload(form: TaskForm): CreateTaskPayload {
  const payload: CreateTaskPayload = {
    title: form.name.trim(),
    description: form.description.trim(),
    prompt: form.prompt.trim(),
    scheduleMode: form.scheduleMode,
  };
  if (form.scheduleMode === "interval") {
    payload.intervalValue = form.intervalValue;
    payload.intervalUnit = form.intervalUnit;
  } else if (form.scheduleMode === "cron") {
    payload.cronExpr = form.cronExpr.trim();
  } else {
    payload.runAt = form.runAt.trim();
  }
  return payload;
}

/** Interval counts are whole numbers from 1 to 999; anything else typed becomes 1. */
export function normaliseIntervalValue(value: string | number): number {
  const number = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(number)) return 1;
  return Math.min(999, Math.max(1, Math.trunc(number)));
}
