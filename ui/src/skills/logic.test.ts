import { describe, expect, it } from "vitest";
import { CATEGORY_LETTER, filterSkills, skillCategory } from "./logic";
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
