import { useState, type FormEvent } from "react";
import { Badge, Button, Group, PasswordInput, Stack, Text } from "@mantine/core";
import type { SkillItem } from "../types";

/** The environment variable the built-in skills read their key from. */
export const SKILL_KEY_NAME = "PLEXMINT_KEY";

/** Whether OpenClaw can use the skill and what it lacks; nothing when the backend does not say. */
export function SkillEligibility({ skill }: { skill: SkillItem }) {
  if (skill.eligible === undefined) return null;
  const missing = skill.missing ?? [];
  return (
    <Group gap={6} wrap="wrap" data-testid="skill-eligibility">
      <Badge size="sm" variant="light" color={skill.eligible ? "green" : "orange"}>
        {skill.eligible ? "Usable" : "Not usable"}
      </Badge>
      {!skill.eligible && missing.length > 0 && (
        <Text fz="xs" c="dimmed">{`Missing: ${missing.join(", ")}`}</Text>
      )}
    </Group>
  );
}

/** The skill takes a key: it has a slot for one, or lacks one. */
export function takesKey(skill: SkillItem): boolean {
  return skill.keyHint !== undefined || (skill.missing ?? []).some((item) => item.includes(SKILL_KEY_NAME));
}

interface Props {
  skill: SkillItem;
  busy: boolean;
  error: string | null;
  onSave: (key: string | null) => Promise<boolean>;
}

/** The skill's key: typed in, saved, or cleared; a stored key shows only as its hint. */
export function SkillKeyField({ skill, busy, error, onSave }: Props) {
  const [key, setKey] = useState("");
  const stored = skill.keyHint !== undefined && skill.keyHint !== null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (key.trim() === "") return;
    if (await onSave(key.trim())) setKey("");
  };

  return (
    <form onSubmit={(event) => void submit(event)} aria-label={`Key for ${skill.name}`}>
      <Stack gap={4}>
        <Group gap="xs" align="flex-end" wrap="nowrap">
          <PasswordInput
            size="xs"
            label={SKILL_KEY_NAME}
            placeholder={stored ? `Stored: ${skill.keyHint} — type to replace` : "Paste the skill's key"}
            value={key}
            autoComplete="off"
            onChange={(event) => setKey(event.currentTarget.value)}
            style={{ flex: 1, maxWidth: 360 }}
          />
          <Button size="xs" type="submit" variant="default" loading={busy} disabled={key.trim() === ""}>
            Save key
          </Button>
          {stored && (
            <Button size="xs" variant="subtle" color="red" disabled={busy} onClick={() => void onSave(null)}>
              Clear key
            </Button>
          )}
        </Group>
        {error !== null && (
          <Text fz="xs" c="red.7" role="alert">
            {error}
          </Text>
        )}
      </Stack>
    </form>
  );
}
