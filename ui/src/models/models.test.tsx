import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, renderWithTheme, preloadLazyViews } from "../test/render";
import { Dashboard } from "../dashboard/Dashboard";
import type { ModelProvider, ModelProviderList } from "./types";
import { SMALL_MODEL_NOTE } from "./ProviderForm";

vi.mock("../ipc", () => import("../test/fake_ipc"));

const ACCOUNT: ModelProvider = {
  id: "quillfen",
  name: "Quillfen account",
  baseUrl: "https://api.quillfen.example/v1",
  model: "quill-large",
  hasApiKey: true,
  apiKeyHint: "qf-…9a1c",
  small: false,
  kind: "account",
};
const LLAMA: ModelProvider = {
  id: "local-llama",
  name: "Llama on this PC",
  baseUrl: "http://127.0.0.1:8080/v1",
  model: "qwen2.5-1.5b",
  hasApiKey: true,
  apiKeyHint: "sk-…f00d",
  small: true,
  kind: "custom",
};
const LIST: ModelProviderList = { selected: ACCOUNT.id, providers: [ACCOUNT, LLAMA] };

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
  backend.hold("get_openclaw_connection");
  backend.hold("get_account_profile");
  backend.on("list_model_providers", LIST);
});

async function openModels() {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBeGreaterThan(0));
  await userEvent.click(screen.getByRole("button", { name: "Account" }));
  await userEvent.click(await screen.findByText("Models"));
  await screen.findByText("Llama on this PC");
}

function card(name: string) {
  return screen.getByText(name).closest("[data-testid=model-provider]") as HTMLElement;
}

describe("models section", () => {
  it("lists the providers with what is in use; only custom ones can be edited or deleted; keys show as hints", async () => {
    await openModels();
    expect(backend.callsOf("list_model_providers")).toHaveLength(1);
    const account = card("Quillfen account");
    expect(account).toHaveTextContent("Account");
    expect(account).toHaveTextContent("In use");
    expect(within(account).queryByRole("button", { name: "Edit" })).toBeNull();
    expect(within(account).queryByRole("button", { name: "Delete" })).toBeNull();
    const llama = card("Llama on this PC");
    expect(llama).toHaveTextContent("Small local model");
    expect(llama).toHaveTextContent("qwen2.5-1.5b · http://127.0.0.1:8080/v1");
    expect(llama).toHaveTextContent("Key sk-…f00d");
    expect(llama).not.toHaveTextContent("In use");
  });

  it("switches the provider and deletes one, reloading the list; a failure is shown in the section", async () => {
    await openModels();
    backend.on("select_model_provider", null);
    backend.on("list_model_providers", { ...LIST, selected: LLAMA.id });
    await userEvent.click(within(card("Llama on this PC")).getByRole("button", { name: "Use" }));
    await waitFor(() => expect(card("Llama on this PC")).toHaveTextContent("In use"));
    expect(backend.callsOf("select_model_provider")[0].args).toEqual({ id: LLAMA.id });
    expect(within(card("Quillfen account")).getByRole("button", { name: "Use" })).toBeInTheDocument();

    backend.fail("delete_model_provider", "openclaw.json is locked by another writer");
    await userEvent.click(within(card("Llama on this PC")).getByRole("button", { name: "Delete" }));
    expect(await screen.findByTestId("models-error")).toHaveTextContent(
      "Could not delete the model provider: openclaw.json is locked by another writer",
    );

    backend.on("delete_model_provider", null);
    backend.on("list_model_providers", { selected: ACCOUNT.id, providers: [ACCOUNT] });
    await userEvent.click(within(card("Llama on this PC")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.queryByText("Llama on this PC")).toBeNull());
    expect(backend.callsOf("delete_model_provider").at(-1)!.args).toEqual({ id: LLAMA.id });
    expect(screen.queryByTestId("models-error")).toBeNull();
  });

  it("adds an endpoint: Test lists the server's models to pick from and shows the reply; small model says what is given up", async () => {
    await openModels();
    await userEvent.click(screen.getByRole("button", { name: "Add provider" }));
    const form = screen.getByRole("form", { name: "Model provider" });
    await userEvent.type(within(form).getByRole("textbox", { name: "Name" }), "LM Studio");
    await userEvent.type(within(form).getByRole("textbox", { name: "Base URL" }), "http://127.0.0.1:1234/v1");
    await userEvent.type(within(form).getByLabelText("API key"), "sk-local");

    backend.fail("test_model_provider", "connection refused (127.0.0.1:1234)");
    await userEvent.click(within(form).getByRole("button", { name: "Test" }));
    expect(await within(form).findByTestId("test-error")).toHaveTextContent(
      "Test failed: connection refused (127.0.0.1:1234)",
    );

    backend.on("test_model_provider", { models: ["phi-3-mini", "llama-3.2-1b"], reply: "Hello!" });
    await userEvent.click(within(form).getByRole("button", { name: "Test" }));
    expect(await within(form).findByTestId("test-reply")).toHaveTextContent("Reply: Hello!");
    expect(within(form).queryByTestId("test-error")).toBeNull();
    expect(backend.callsOf("test_model_provider").at(-1)!.args).toEqual({
      baseUrl: "http://127.0.0.1:1234/v1",
      apiKey: "sk-local",
      model: "",
    });
    await userEvent.click(within(form).getByRole("textbox", { name: "Models on the server" }));
    await userEvent.click(await within(form).findByRole("option", { name: "llama-3.2-1b" }));
    expect(within(form).getByRole("textbox", { name: "Model id" })).toHaveValue("llama-3.2-1b");

    expect(within(form).getByText(SMALL_MODEL_NOTE)).toBeInTheDocument();
    await userEvent.click(within(form).getByRole("checkbox", { name: /Small local model/ }));

    const saved: ModelProvider = { ...LLAMA, id: "lm-studio", name: "LM Studio", small: true };
    backend.on("save_model_provider", saved);
    backend.on("list_model_providers", { ...LIST, providers: [ACCOUNT, LLAMA, saved] });
    await userEvent.click(within(form).getByRole("button", { name: "Save" }));
    await screen.findByText("LM Studio");
    expect(screen.queryByRole("form", { name: "Model provider" })).toBeNull();
    expect(backend.callsOf("save_model_provider")[0].args).toEqual({
      provider: {
        id: null,
        name: "LM Studio",
        baseUrl: "http://127.0.0.1:1234/v1",
        apiKey: "sk-local",
        model: "llama-3.2-1b",
        small: true,
      },
    });
  });

  it("keeps the form and its values when saving fails, and shows why", async () => {
    await openModels();
    await userEvent.click(screen.getByRole("button", { name: "Add provider" }));
    const form = screen.getByRole("form", { name: "Model provider" });
    await userEvent.type(within(form).getByRole("textbox", { name: "Name" }), "Bad");
    await userEvent.type(within(form).getByRole("textbox", { name: "Base URL" }), "ftp://127.0.0.1/v1");
    await userEvent.type(within(form).getByRole("textbox", { name: "Model id" }), "m");
    backend.fail("save_model_provider", "Base URL must use http or https");
    await userEvent.click(within(form).getByRole("button", { name: "Save" }));
    expect(await within(form).findByTestId("form-error")).toHaveTextContent("Base URL must use http or https");
    expect(within(form).getByRole("textbox", { name: "Base URL" })).toHaveValue("ftp://127.0.0.1/v1");
  });

  it.each([
    ["keeps the stored key when the field stays empty", async () => {}, null],
    [
      "removes the stored key when asked",
      async (form: HTMLElement) => userEvent.click(within(form).getByRole("checkbox", { name: "Remove the stored key" })),
      "",
    ],
    [
      "replaces the stored key with a typed one",
      async (form: HTMLElement) => userEvent.type(within(form).getByLabelText("API key"), "sk-new"),
      "sk-new",
    ],
  ])("editing %s", async (_case, change, apiKey) => {
    await openModels();
    await userEvent.click(within(card("Llama on this PC")).getByRole("button", { name: "Edit" }));
    const form = screen.getByRole("form", { name: "Model provider" });
    expect(within(form).getByLabelText("API key")).toHaveValue("");
    expect(form).toHaveTextContent("Stored key: sk-…f00d");
    expect(within(form).getByRole("checkbox", { name: /Small local model/ })).toBeChecked();
    await change(form);
    backend.on("save_model_provider", LLAMA);
    await userEvent.click(within(form).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(backend.callsOf("save_model_provider")).toHaveLength(1));
    expect(backend.callsOf("save_model_provider")[0].args).toEqual({
      provider: {
        id: LLAMA.id,
        name: LLAMA.name,
        baseUrl: LLAMA.baseUrl,
        apiKey,
        model: LLAMA.model,
        small: true,
      },
    });
  });

  it("shows why the list could not be loaded", async () => {
    backend.fail("list_model_providers", "openclaw.json is not valid JSON");
    renderWithTheme(<Dashboard onSignOut={() => {}} />);
    await userEvent.click(screen.getByRole("button", { name: "Account" }));
    await userEvent.click(await screen.findByText("Models"));
    expect(await screen.findByTestId("section-error")).toHaveTextContent(
      "Could not load model providers: openclaw.json is not valid JSON",
    );
  });
});
