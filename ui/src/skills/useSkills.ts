import { useCallback, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type SkillItem } from "../types";
import { useBackendEvent } from "../useBackendEvent";
import { useSection } from "../useSection";

const NO_SKILLS: SkillItem[] = [];
const listSkills = () => invoke("list_skills");

/** The skill list with its own loading and error state, and the install switch. */
export function useSkills() {
  const setStatus = useSetStatus();
  const list = useSection(listSkills, NO_SKILLS);
  const { reload, set: setSkills } = list;
  useBackendEvent("chat_done", () => void reload());
  const [togglingId, setTogglingId] = useState<string | null>(null);

  const toggle = useCallback(
    async (skill: SkillItem, enabled: boolean) => {
      setTogglingId(skill.id);
      try {
        setSkills(await invoke("toggle_skill", { skillId: skill.id, enabled }));
        setStatus(`${enabled ? "Enabled" : "Disabled"} skill: ${skill.name}`);
      } catch (error) {
        setStatus(`Toggle skill failed: ${errorText(error)}`);
      } finally {
        setTogglingId(null);
      }
    },
    [setSkills, setStatus],
  );

  return { list, togglingId, toggle };
}

export type Skills = ReturnType<typeof useSkills>;
