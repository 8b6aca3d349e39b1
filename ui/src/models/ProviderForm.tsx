import { useState, type FormEvent } from "react";
import {
  Alert,
  Button,
  Checkbox,
  Group,
  Loader,
  PasswordInput,
  Select,
  Stack,
  Text,
  TextInput,
  Title,
} from "@mantine/core";
import { IconAlertCircle } from "@tabler/icons-react";
import { invoke } from "../ipc";
import { errorText } from "../types";
import type { ModelProvider, ModelProviderDraft, ModelProviderTest } from "./types";

interface Props {
  /** The provider edited; absent, the form adds one. */
  provider?: ModelProvider;
  onSave: (draft: ModelProviderDraft) => Promise<unknown>;
  onDone: () => void;
}

export const SMALL_MODEL_NOTE =
  "Sends a short prompt without tools, so a small model on this computer answers in seconds. " +
  "The agent then cannot use tools: no web search, files, commands, skills or task scheduling, " +
  "and does not read its workspace notes (AGENTS.md, SOUL.md and the like).";

/** Add or edit an OpenAI-compatible endpoint; the stored key is never shown, only its hint. */
export function ProviderForm({ provider, onSave, onDone }: Props) {
  const [name, setName] = useState(provider?.name ?? "");
  const [baseUrl, setBaseUrl] = useState(provider?.baseUrl ?? "");
  const [apiKey, setApiKey] = useState("");
  const [removeKey, setRemoveKey] = useState(false);
  const [model, setModel] = useState(provider?.model ?? "");
  const [small, setSmall] = useState(provider?.small ?? false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [test, setTest] = useState<ModelProviderTest | null>(null);
  const [testError, setTestError] = useState<string | null>(null);

  const storedKey = provider?.hasApiKey === true && !removeKey;
  // A typed key replaces the stored one; an empty field keeps it unless asked to remove.
  const keyToSend = (): string | null => (apiKey !== "" ? apiKey : removeKey ? "" : null);
  const complete = name.trim() !== "" && baseUrl.trim() !== "" && model.trim() !== "";

  const runTest = async () => {
    setTesting(true);
    setTest(null);
    setTestError(null);
    try {
      setTest(
        await invoke("test_model_provider", {
          baseUrl: baseUrl.trim(),
          apiKey: apiKey !== "" ? apiKey : null,
          model: model.trim(),
        }),
      );
    } catch (reason) {
      setTestError(errorText(reason));
    } finally {
      setTesting(false);
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!complete || saving) return;
    setSaving(true);
    setError(null);
    try {
      await onSave({
        id: provider?.id ?? null,
        name: name.trim(),
        baseUrl: baseUrl.trim(),
        apiKey: keyToSend(),
        model: model.trim(),
        small,
      });
      onDone();
    } catch (reason) {
      setError(errorText(reason));
      setSaving(false);
    }
  };

  return (
    <form onSubmit={(event) => void submit(event)} aria-label="Model provider">
      <Stack gap="sm">
        <Title order={5}>{provider ? `Edit ${provider.name}` : "Add an OpenAI-compatible endpoint"}</Title>
        <TextInput label="Name" required value={name} onChange={(event) => setName(event.currentTarget.value)} />
        <TextInput
          label="Base URL"
          required
          placeholder="http://127.0.0.1:8080/v1"
          description="llama.cpp, Ollama, LM Studio, vLLM or any OpenAI-compatible server"
          value={baseUrl}
          onChange={(event) => setBaseUrl(event.currentTarget.value)}
        />
        <PasswordInput
          label="API key"
          placeholder={storedKey ? "Leave empty to keep the stored key" : "Optional"}
          description={
            provider?.hasApiKey
              ? removeKey
                ? "The stored key will be removed."
                : `Stored key: ${provider.apiKeyHint ?? "set"}`
              : undefined
          }
          value={apiKey}
          autoComplete="off"
          onChange={(event) => setApiKey(event.currentTarget.value)}
        />
        {provider?.hasApiKey && (
          <Checkbox
            label="Remove the stored key"
            checked={removeKey}
            onChange={(event) => setRemoveKey(event.currentTarget.checked)}
          />
        )}
        <Group gap="xs" align="flex-end" wrap="nowrap">
          <TextInput
            label="Model id"
            required
            placeholder="e.g. qwen2.5-1.5b-instruct"
            value={model}
            onChange={(event) => setModel(event.currentTarget.value)}
            style={{ flex: 1 }}
          />
          <Button variant="default" onClick={() => void runTest()} loading={testing} disabled={baseUrl.trim() === ""}>
            Test
          </Button>
        </Group>
        {testing && (
          <Group gap="xs">
            <Loader size="xs" />
            <Text fz="sm" c="dimmed">
              Asking the server…
            </Text>
          </Group>
        )}
        {testError !== null && (
          <Alert color="red" variant="light" icon={<IconAlertCircle size={16} />} data-testid="test-error">
            {`Test failed: ${testError}`}
          </Alert>
        )}
        {test !== null && (
          <Stack gap={6} data-testid="test-result">
            {test.models.length > 0 ? (
              <Select
                label="Models on the server"
                placeholder="Pick a model"
                data={[...new Set(test.models)]}
                value={test.models.includes(model.trim()) ? model.trim() : null}
                onChange={(value) => value !== null && setModel(value)}
                searchable
                comboboxProps={{ withinPortal: false }}
              />
            ) : (
              <Text fz="sm" c="dimmed">
                The server lists no models.
              </Text>
            )}
            {test.reply !== "" && (
              <Text fz="sm" data-testid="test-reply">
                {`Reply: ${test.reply}`}
              </Text>
            )}
          </Stack>
        )}
        <Checkbox
          label="Small local model"
          description={SMALL_MODEL_NOTE}
          checked={small}
          onChange={(event) => setSmall(event.currentTarget.checked)}
        />
        {error !== null && (
          <Alert color="red" variant="light" icon={<IconAlertCircle size={16} />} data-testid="form-error">
            {error}
          </Alert>
        )}
        <Group justify="flex-end" gap="xs">
          <Button variant="default" onClick={onDone}>
            Cancel
          </Button>
          <Button type="submit" color="dark" loading={saving} disabled={!complete}>
            Save
          </Button>
        </Group>
      </Stack>
    </form>
  );
}
