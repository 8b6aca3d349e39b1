import { render, waitFor } from "@testing-library/react";
import { MantineProvider } from "@mantine/core";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "./test/fake_ipc";
import { theme } from "./theme";
import { App } from "./App";

vi.mock("./ipc", () => import("./test/fake_ipc"));

// Counts evaluations of the dashboard's module (it is evaluated once per test file).
const dashboardEvaluated = vi.hoisted(() => vi.fn());
vi.mock("./dashboard/Dashboard", async (importOriginal) => {
  dashboardEvaluated();
  return importOriginal();
});

// Not the shared render helper: it imports the dashboard itself.
const renderApp = () =>
  render(
    <MantineProvider theme={theme}>
      <App />
    </MantineProvider>,
  );

beforeEach(() => {
  backend.reset();
  backend.hold("get_auth_status");
  backend.hold("get_bootstrap_status");
});

// One file, one module registry: the pet window's case must come first.
describe("the dashboard's code", () => {
  it("is not loaded in the pet window", async () => {
    backend.label = "pet";
    renderApp();
    await waitFor(() => expect(backend.callsOf("get_auth_status")).toHaveLength(1));
    await new Promise((settle) => setTimeout(settle, 50));
    expect(dashboardEvaluated).not.toHaveBeenCalled();
  });

  it("loads in the main window while the sign-in and runtime answers are still awaited", async () => {
    renderApp();
    await waitFor(() => expect(dashboardEvaluated).toHaveBeenCalledTimes(1), { timeout: 30_000 });
    expect(backend.callsOf("get_auth_status")).toHaveLength(1);
    expect(backend.callsOf("get_bootstrap_status")).toHaveLength(1);
  }, 60_000);
});
