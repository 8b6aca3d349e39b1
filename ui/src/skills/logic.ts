import type { SkillItem } from "../types";

export type SkillCategory = "developer" | "social" | "education" | "productivity" | "custom";
export type SkillFilter = "all" | "installed" | SkillCategory;

export function skillCategory(category: string | null | undefined): SkillCategory {
  const text = (category ?? "").trim().toLowerCase();
  if (text.includes("dev") || text.includes("code")) return "developer";
  if (text.includes("social")) return "social";
  if (text.includes("edu")) return "education";
  if (["video", "image", "music", "product"].some((word) => text.includes(word))) return "productivity";
  return "custom";
}

export const CATEGORY_LETTER: Record<SkillCategory, string> = {
  developer: "D",
  social: "S",
  education: "E",
  productivity: "A",
  custom: "C",
};

export function filterSkills(skills: SkillItem[], filter: SkillFilter, search: string): SkillItem[] {
  const query = search.trim().toLowerCase();
  return skills.filter((skill) => {
    if (filter === "installed" && !skill.enabled) return false;
    if (filter !== "all" && filter !== "installed" && skillCategory(skill.category) !== filter) return false;
    if (query === "") return true;
    return `${skill.name} ${skill.description} ${skill.category}`.toLowerCase().includes(query);
  });
}
