import { describe, expect, it } from "vitest";
import { buildTaskPayload, INITIAL_TASK_FORM, nextRunText, normaliseIntervalValue, scheduleText } from "./logic";

describe("task texts", () => {
  it.each([
    ["每30分钟", "Every 30分钟"],
    ["每1天每", "Every 1天每"],
    ["一次性", "一次性"],
    ["Cron: 0 9 * * *", "Cron: 0 9 * * *"],
  ])("shows the schedule %j as %j", (label, shown) => {
    expect(scheduleText(label)).toBe(shown);
  });

  it.each([
    ["", "soon"],
    ["   ", "soon"],
    ["03-01 09:30", "03-01 09:30"],
  ])("shows the next run %j as %j", (label, shown) => {
    expect(nextRunText(label)).toBe(shown);
  });

  it.each([
    [5, 5],
    [0, 1],
    [1000, 999],
    [2.7, 2],
    ["", 1],
    ["abc", 1],
  ])("keeps interval %j as %j", (entered, kept) => {
    expect(normaliseIntervalValue(entered)).toBe(kept);
  });
});

describe("task payload", () => {
  const base = { ...INITIAL_TASK_FORM, name: " News ", description: " ", prompt: " Summarize news " };

  it.each([
    ["interval", { intervalValue: 30, intervalUnit: "minute" }, ["intervalValue", "intervalUnit"]],
    ["cron", { cronExpr: " 0 9 * * * " }, ["cronExpr"]],
    ["once", { runAt: " 2030-03-01T09:30 " }, ["runAt"]],
  ] as const)("sends only the %s keys", (mode, fields, keys) => {
    const payload = buildTaskPayload({
      ...base,
      cronExpr: "leftover",
      runAt: "2031-01-01T00:00",
      ...fields,
      scheduleMode: mode,
    });
    expect(Object.keys(payload)).toEqual(["title", "description", "prompt", "scheduleMode", ...keys]);
    expect(payload).toMatchObject({ title: "News", description: "", prompt: "Summarize news" });
    if (mode === "cron") expect(payload.cronExpr).toBe("0 9 * * *");
    if (mode === "once") expect(payload.runAt).toBe("2030-03-01T09:30");
  });
});
