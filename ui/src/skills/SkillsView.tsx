import { useState } from "react";
import {
  ActionIcon,
  Badge,
  Box,
  Button,
  Group,
  Paper,
  SimpleGrid,
  Stack,
  Tabs,
  Text,
  TextInput,
  Title,
} from "@mantine/core";
import { IconRefresh, IconSearch } from "@tabler/icons-react";
import { SectionState } from "../SectionState";
import type { Skills } from "./useSkills";
import { CATEGORY_LETTER, filterSkills, skillCategory, type SkillFilter } from "./logic";
import { SkillEligibility, SkillKeyField, takesKey } from "./SkillStatus";
import classes from "./Skills.module.css";

const OVERVIEW_ITEMS = [
  {
    title: "Workspace Summary",
    meta: "Ctrl K",
    detail: "Pull the latest runtime status into a concise brief.",
  },
  {
    title: "Daily Digest",
    meta: "Every morning",
    detail: "Collect recent updates and format them into a readable note.",
  },
  {
    title: "Release Check",
    meta: "Pinned",
    detail: "Summarize open tasks before shipping a desktop build.",
  },
];

const FILTER_TABS: { value: SkillFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "installed", label: "Installed" },
  { value: "productivity", label: "Productivity" },
  { value: "developer", label: "Developer" },
  { value: "social", label: "Social" },
  { value: "education", label: "Education" },
  { value: "custom", label: "Custom" },
];

function SkillOverview() {
  return (
    <Box className={classes.view}>
      <Paper withBorder radius="lg" p="xl">
        <Stack gap="sm">
          <Text tt="uppercase" fz="xs" fw={600} c="dimmed" lts={1}>
            Skill Library
          </Text>
          <Title order={3}>Reusable workspace skills</Title>
          <Text c="dimmed" fz="sm">
            Preview the automations and prompts your workspace can surface inside the redesigned shell.
          </Text>
          <SimpleGrid cols={{ base: 1, sm: 2, lg: 3 }} spacing="sm" mt="sm">
            {OVERVIEW_ITEMS.map((item) => (
              <Paper key={item.title} withBorder radius="md" p="md">
                <Group justify="space-between" wrap="nowrap" mb={6}>
                  <Text fw={600}>{item.title}</Text>
                  <Badge variant="light" color="gray">
                    {item.meta}
                  </Badge>
                </Group>
                <Text fz="sm" c="dimmed">
                  {item.detail}
                </Text>
              </Paper>
            ))}
          </SimpleGrid>
        </Stack>
      </Paper>
    </Box>
  );
}

export function SkillsView({ actions }: { actions: Skills }) {
  const [filter, setFilter] = useState<SkillFilter>("all");
  const [search, setSearch] = useState("");
  const { list } = actions;
  const skills = list.data;

  if (!list.loaded) {
    return (
      <Box className={classes.view}>
        <SectionState section={list} what="skills" />
      </Box>
    );
  }
  if (skills.length === 0 && list.error === null) return <SkillOverview />;

  const installedCount = skills.filter((skill) => skill.enabled).length;
  const shown = filterSkills(skills, filter, search);

  return (
    <Stack gap="md" className={classes.view}>
      <Group justify="space-between" wrap="nowrap">
        <Group gap="xs">
          <Title order={3}>Skills</Title>
          <Badge color="gray" variant="light" data-testid="skill-count">
            {skills.length}
          </Badge>
          <ActionIcon variant="subtle" color="gray" aria-label="刷新技能列表" onClick={() => void list.reload()}>
            <IconRefresh size={16} />
          </ActionIcon>
        </Group>
        <TextInput
          w={240}
          placeholder="Search skills..."
          aria-label="Search skills"
          leftSection={<IconSearch size={14} />}
          value={search}
          onChange={(event) => setSearch(event.currentTarget.value)}
        />
      </Group>

      <SectionState section={list} what="skills" />

      <Tabs value={filter} onChange={(value) => setFilter((value ?? "all") as SkillFilter)}>
        <Tabs.List>
          {FILTER_TABS.map((tab) => (
            <Tabs.Tab
              key={tab.value}
              value={tab.value}
              rightSection={
                tab.value === "installed" ? (
                  <Badge
                    size="xs"
                    circle
                    color="dark"
                    variant="filled"
                    data-testid="installed-count"
                  >
                    {installedCount}
                  </Badge>
                ) : undefined
              }
            >
              {tab.label}
            </Tabs.Tab>
          ))}
        </Tabs.List>
      </Tabs>

      {shown.length === 0 ? (
        <Paper className={classes.dashedCard} p="xl" radius="md">
          <Stack gap={4} align="center">
            <Text fw={600}>No matching skills</Text>
            <Text c="dimmed" fz="sm">
              Try another category or keyword.
            </Text>
          </Stack>
        </Paper>
      ) : (
        <Stack gap="sm">
          {shown.map((skill) => {
            const busy = actions.togglingId === skill.id;
            return (
              <Paper key={skill.id} withBorder p="md" radius="md" data-testid="skill-row">
                <Group wrap="nowrap" gap="md">
                  <Box className={classes.skillTile} data-testid="skill-letter">
                    {CATEGORY_LETTER[skillCategory(skill.category)]}
                  </Box>
                  <Box style={{ flex: 1, minWidth: 0 }}>
                    <Group gap={8} wrap="nowrap">
                      <Text fw={600} truncate>
                        {skill.name}
                      </Text>
                      <Badge color="violet" variant="light">
                        Quillfen
                      </Badge>
                    </Group>
                    <Text fz="sm" c="dimmed" lineClamp={2}>
                      {skill.description}
                    </Text>
                    <SkillEligibility skill={skill} />
                  </Box>
                  {skill.enabled ? (
                    <Group gap="xs" wrap="nowrap">
                      <Badge color="green" variant="light">
                        • Enabled
                      </Badge>
                      <Button variant="default" loading={busy} onClick={() => void actions.toggle(skill, false)}>
                        Disable
                      </Button>
                      <Button variant="default" disabled>
                        Uninstall
                      </Button>
                    </Group>
                  ) : (
                    <Button color="dark" loading={busy} onClick={() => void actions.toggle(skill, true)}>
                      Install
                    </Button>
                  )}
                </Group>
                {takesKey(skill) && (
                  <Box mt="sm" pl={56}>
                    <SkillKeyField
                      skill={skill}
                      busy={actions.keyBusyId === skill.id}
                      error={actions.keyErrors[skill.id] ?? null}
                      onSave={(key) => actions.setKey(skill, key)}
                    />
                  </Box>
                )}
              </Paper>
            );
          })}
        </Stack>
      )}

      <Text fz="xs" c="dimmed">
        Skills inject expert instructions into your AI, making it smarter for specific tasks.
      </Text>
    </Stack>
  );
}
