import { useCallback, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText } from "../types";
import { useSection } from "../useSection";
import type { ModelProvider, ModelProviderDraft, ModelProviderList } from "./types";

const NO_PROVIDERS: ModelProviderList = { selected: null, providers: [] };
const listProviders = () => invoke("list_model_providers");

/** The model providers, loaded when the Models section is shown, and what can be done with them. */
export function useModelProviders() {
  const setStatus = useSetStatus();
  const list = useSection(listProviders, NO_PROVIDERS);
  const { reload } = list;
  // The id an action is running for, and why the last list action failed.
  const [busyId, setBusyId] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  const act = useCallback(
    async (provider: ModelProvider, run: () => Promise<unknown>, done: string, failed: string) => {
      setBusyId(provider.id);
      setActionError(null);
      try {
        await run();
        setStatus(`${done}: ${provider.name}`);
        await reload();
      } catch (error) {
        const text = `${failed}: ${errorText(error)}`;
        setActionError(text);
        setStatus(text);
      } finally {
        setBusyId(null);
      }
    },
    [reload, setStatus],
  );

  const select = useCallback(
    (provider: ModelProvider) =>
      act(provider, () => invoke("select_model_provider", { id: provider.id }), "Using model provider", "Could not switch the model provider"),
    [act],
  );

  const remove = useCallback(
    (provider: ModelProvider) =>
      act(provider, () => invoke("delete_model_provider", { id: provider.id }), "Deleted model provider", "Could not delete the model provider"),
    [act],
  );

  /** Saves the form; rejects with the backend's reason, for the form to show. */
  const save = useCallback(
    async (draft: ModelProviderDraft): Promise<ModelProvider> => {
      const saved = await invoke("save_model_provider", { provider: draft });
      setStatus(`Saved model provider: ${saved.name}`);
      void reload();
      return saved;
    },
    [reload, setStatus],
  );

  return { list, busyId, actionError, select, remove, save };
}

export type ModelProviders = ReturnType<typeof useModelProviders>;
