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

  // The skill whose key is being saved, and each skill's last key error.
  const [keyBusyId, setKeyBusyId] = useState<string | null>(null);
  const [keyErrors, setKeyErrors] = useState<Record<string, string>>({});

  /** Stores (or with null clears) the skill's key; true when it was saved. */
  const setKey = useCallback(
    async (skill: SkillItem, key: string | null): Promise<boolean> => {
      setKeyBusyId(skill.id);
      setKeyErrors(({ [skill.id]: _dropped, ...rest }) => rest);
      try {
        const updated = await invoke("set_skill_key", { skillId: skill.id, key });
        setSkills(list.data.map((item) => (item.id === updated.id ? updated : item)));
        setStatus(`${key === null ? "Cleared" : "Saved"} key for skill: ${skill.name}`);
        return true;
      } catch (error) {
        const text = errorText(error);
        setKeyErrors((errors) => ({ ...errors, [skill.id]: text }));
        setStatus(`Set skill key failed: ${text}`);
        return false;
      } finally {
        setKeyBusyId(null);
      }
    },
    [list.data, setSkills, setStatus],
  );

  return { list, togglingId, toggle, keyBusyId, keyErrors, setKey };
}

export type Skills = ReturnType<typeof useSkills>;
