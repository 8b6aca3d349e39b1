import { describe, expect, it } from "vitest";
import {
  buildTaskPayload,
  CATEGORY_LETTER,
  draftKey,
  filterSkills,
  INITIAL_TASK_FORM,
  nextRunText,
  normaliseIntervalValue,
  scheduleText,
  skillCategory,
} from "./logic";
import type { SkillItem } from "../types";

describe("skill categories", () => {
  it.each([
    [" VIDEO ", "productivity", "A"],
    ["code review", "developer", "D"],
    ["DevOps", "developer", "D"],
    ["social media", "social", "S"],
    ["Education", "education", "E"],
    ["image", "productivity", "A"],
    ["music", "productivity", "A"],
    ["Productivity", "productivity", "A"],
    ["", "custom", "C"],
    ["travel", "custom", "C"],
    // The rules are tried in order: "dev" wins over "social".
    ["social dev", "developer", "D"],
  ])("files %j under %s", (category, expected, letter) => {
    expect(skillCategory(category)).toBe(expected);
    expect(CATEGORY_LETTER[skillCategory(category)]).toBe(letter);
  });
});

describe("skill filtering", () => {
  const skills: SkillItem[] = [
    { id: "a", name: "Summarizer", description: "Condense Long Articles", category: "productivity", enabled: true },
    { id: "b", name: "Reviewer", description: "Reviews pull requests", category: "code", enabled: false },
    { id: "c", name: "Tutor", description: "Explains things", category: "edu", enabled: true },
  ];
  const ids = (list: SkillItem[]) => list.map((skill) => skill.id);

  it("keeps enabled skills for Installed and a category's skills for a category tab", () => {
    expect(ids(filterSkills(skills, "installed", ""))).toEqual(["a", "c"]);
    expect(ids(filterSkills(skills, "developer", ""))).toEqual(["b"]);
    expect(ids(filterSkills(skills, "social", ""))).toEqual([]);
    expect(ids(filterSkills(skills, "all", ""))).toEqual(["a", "b", "c"]);
  });

  it("searches name, description and category regardless of case, after the tab", () => {
    expect(ids(filterSkills(skills, "all", "  long  "))).toEqual(["a"]);
    expect(ids(filterSkills(skills, "all", "CODE"))).toEqual(["b"]);
    expect(ids(filterSkills(skills, "installed", "review"))).toEqual([]);
  });
});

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

describe("channel draft key", () => {
  it("trims values, fills absent ones and keeps a fixed key order", () => {
    expect(draftKey({ botToken: " 123:abc ", appId: null })).toBe('{"appId":"","appSecret":"","botToken":"123:abc"}');
    expect(draftKey({ botToken: "x", appSecret: "s", appId: "i" })).toBe(
      draftKey({ appId: "i ", appSecret: " s", botToken: "x" }),
    );
  });
});
