export interface ModelProvider {
  id: string;
  name: string;
  baseUrl: string;
  model: string;
  hasApiKey: boolean;
  /** A short hint of the stored key (never the key itself); null when none is stored. */
  apiKeyHint: string | null;
  /** A small local model: the agent gets a lean prompt without tools. */
  small: boolean;
  /** The account's provider is written by signing in; only custom ones can be edited. */
  kind: "account" | "custom";
}

export interface ModelProviderList {
  selected: string | null;
  providers: ModelProvider[];
}

export interface ModelProviderDraft {
  /** null adds a provider. */
  id: string | null;
  name: string;
  baseUrl: string;
  /** null keeps the stored key, "" removes it. */
  apiKey: string | null;
  model: string;
  small: boolean;
}

export interface ModelProviderTest {
  /** The models the server lists. */
  models: string[];
  /** What the model answered to one short request. */
  reply: string;
}
