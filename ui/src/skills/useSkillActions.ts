import { useCallback, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type SkillItem } from "../types";

export function useSkillActions(setSkills: (skills: SkillItem[]) => void) {
  const setStatus = useSetStatus();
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

  return { togglingId, toggle };
}

export type SkillActions = ReturnType<typeof useSkillActions>;
