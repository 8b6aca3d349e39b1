import { useState } from "react";
import { Alert, Badge, Box, Button, CloseButton, Group, Paper, Stack, Text, Title } from "@mantine/core";
import { IconAlertCircle, IconPlus } from "@tabler/icons-react";
import { SectionState } from "../SectionState";
import { ProviderForm } from "./ProviderForm";
import type { ModelProvider } from "./types";
import { useModelProviders } from "./useModelProviders";

type Editing = { kind: "new" } | { kind: "edit"; provider: ModelProvider } | null;

/** Which model the agent uses: the account's provider or an endpoint the user adds. */
export function ModelsPanel({ onClose }: { onClose: () => void }) {
  const models = useModelProviders();
  const { list } = models;
  const [editing, setEditing] = useState<Editing>(null);
  const { selected, providers } = list.data;

  return (
    <Stack gap="md">
      <Group justify="space-between">
        <Title order={4}>Models</Title>
        <CloseButton aria-label="Close" onClick={onClose} />
      </Group>
      {editing !== null ? (
        <ProviderForm
          key={editing.kind === "edit" ? editing.provider.id : "new"}
          provider={editing.kind === "edit" ? editing.provider : undefined}
          onSave={models.save}
          onDone={() => setEditing(null)}
        />
      ) : (
        <>
          <Text fz="sm" c="dimmed">
            Choose the model the agent uses. Besides your account's, any OpenAI-compatible server works: one on this
            computer or a hosted one with your own key.
          </Text>
          <SectionState section={list} what="model providers" />
          {models.actionError !== null && (
            <Alert color="red" variant="light" icon={<IconAlertCircle size={16} />} data-testid="models-error">
              {models.actionError}
            </Alert>
          )}
          <Stack gap="xs">
            {providers.map((provider) => {
              const inUse = provider.id === selected;
              const busy = models.busyId === provider.id;
              return (
                <Paper key={provider.id} withBorder radius="md" p="sm" data-testid="model-provider">
                  <Group justify="space-between" wrap="nowrap" gap="sm">
                    <Box style={{ minWidth: 0 }}>
                      <Group gap={6} wrap="nowrap">
                        <Text fw={600} truncate>
                          {provider.name}
                        </Text>
                        {provider.kind === "account" && (
                          <Badge size="xs" variant="light" color="violet">
                            Account
                          </Badge>
                        )}
                        {provider.small && (
                          <Badge size="xs" variant="light" color="orange">
                            Small local model
                          </Badge>
                        )}
                        {inUse && (
                          <Badge size="xs" variant="light" color="green">
                            In use
                          </Badge>
                        )}
                      </Group>
                      <Text fz="xs" c="dimmed" truncate>
                        {`${provider.model} · ${provider.baseUrl}`}
                      </Text>
                      {provider.hasApiKey && (
                        <Text fz="xs" c="dimmed">{`Key ${provider.apiKeyHint ?? "stored"}`}</Text>
                      )}
                    </Box>
                    <Group gap={4} wrap="nowrap">
                      {!inUse && (
                        <Button size="compact-sm" variant="default" loading={busy} onClick={() => void models.select(provider)}>
                          Use
                        </Button>
                      )}
                      {provider.kind === "custom" && (
                        <>
                          <Button
                            size="compact-sm"
                            variant="subtle"
                            color="gray"
                            onClick={() => setEditing({ kind: "edit", provider })}
                          >
                            Edit
                          </Button>
                          <Button
                            size="compact-sm"
                            variant="subtle"
                            color="red"
                            disabled={busy}
                            onClick={() => void models.remove(provider)}
                          >
                            Delete
                          </Button>
                        </>
                      )}
                    </Group>
                  </Group>
                </Paper>
              );
            })}
          </Stack>
          <Group>
            <Button variant="default" leftSection={<IconPlus size={14} />} onClick={() => setEditing({ kind: "new" })}>
              Add provider
            </Button>
          </Group>
        </>
      )}
    </Stack>
  );
}
