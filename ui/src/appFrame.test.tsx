import { act, screen } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "./test/fake_ipc";
import { answerFullRefresh, READY, renderWithTheme, preloadLazyViews } from "./test/render";
import { App } from "./App";

vi.mock("./ipc", () => import("./test/fake_ipc"));

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

describe("first paint", () => {
  it("shows the app's frame while the backend has not said who is signed in, then the sign-in screen", async () => {
    backend.hold("get_auth_status");
    backend.on("get_bootstrap_status", READY);
    renderWithTheme(<App />);
    expect(screen.getByTestId("app-frame")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Google/ })).toBeNull();
    await act(async () => backend.release("get_auth_status", { phase: "signed_out", lastError: null }));
    expect(await screen.findByRole("button", { name: /Google/ })).toBeInTheDocument();
    expect(screen.queryByTestId("app-frame")).toBeNull();
  });

  it("keeps the frame, not the setup screen, for a signed-in user until the runtime's state is known, then loads the dashboard", async () => {
    backend.on("get_auth_status", { phase: "signed_in", lastError: null });
    backend.hold("get_bootstrap_status");
    renderWithTheme(<App />);
    await act(async () => {});
    expect(backend.callsOf("get_auth_status")).toHaveLength(1);
    expect(screen.getByTestId("app-frame")).toBeInTheDocument();
    expect(screen.queryByText("Checking runtime")).toBeNull();
    await act(async () => backend.release("get_bootstrap_status", READY));
    expect(await screen.findByRole("textbox", { name: "Message" })).toBeInTheDocument();
    expect(screen.queryByTestId("app-frame")).toBeNull();
  });
});
