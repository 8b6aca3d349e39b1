import type { ReactElement, ReactNode } from "react";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { expect } from "vitest";
import { MantineProvider, Menu, mergeThemeOverrides, Popover } from "@mantine/core";
import { theme } from "../theme";
import { backend } from "./fake_ipc";
import type { BootstrapStatus, GatewayStatus } from "../types";
import { Dashboard } from "../dashboard/Dashboard";

// jsdom has no layout: every element measures 0×0, which floating-ui reads as a
// menu target scrolled out of view and hides the dropdown at random.
const testTheme = mergeThemeOverrides(theme, {
  components: {
    Menu: Menu.extend({ defaultProps: { hideDetached: false } }),
    Popover: Popover.extend({ defaultProps: { hideDetached: false } }),
  },
});

export function ThemeWrapper({ children }: { children: ReactNode }) {
  return (
    <MantineProvider theme={testTheme} defaultColorScheme="light" forceColorScheme="light">
      {children}
    </MantineProvider>
  );
}

export function renderWithTheme(ui: ReactElement) {
  return render(ui, { wrapper: ThemeWrapper });
}

export const READY: BootstrapStatus = {
  phase: "gateway_starting",
  progress: 100,
  headline: "Runtime ready",
  detail: "OpenClaw is ready.",
  error: null,
  ready: true,
};

export const GATEWAY_UP: GatewayStatus = {
  connected: true,
  runtime: "openclaw",
  endpoint: "ws://127.0.0.1:18789",
  control_url: "http://127.0.0.1:18791/",
  latency_ms: 3,
  updated_at: "now",
};

/** Answers every command of the dashboard's full refresh with empty data. */
export function answerFullRefresh() {
  backend.on("get_gateway_status", GATEWAY_UP);
  backend.on("list_skills", []);
  backend.on("list_tasks", []);
  backend.on("list_channels", []);
  backend.on("load_settings", {
    theme: "sunset",
    dock_side: "right",
    auto_start: false,
    always_on_top: true,
    auto_check_updates: true,
  });
  backend.on("list_recent_sessions", []);
}

/**
 * Compiles the views and dialogs the app loads on first use, so that a test's waits
 * measure the app, not the first compile of its code on a busy machine.
 */
export async function preloadLazyViews() {
  await Promise.all([
    import("../dashboard/Dashboard"),
    import("../dashboard/AccountDialog"),
    import("../models/ModelsPanel"),
    import("../tasks/TasksView"),
    import("../skills/SkillsView"),
    import("../channels/ChannelsView"),
  ]);
}

/** Waits until the tab shown has its view (views load when first shown). */
export async function waitForView() {
  await waitFor(() => expect(screen.queryByTestId("view-loading")).toBeNull());
}

/** Shows the dashboard once its first loads were asked for, then opens the tab `label`. */
export async function showDashboardTab(label: string) {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBeGreaterThan(0));
  await userEvent.click(screen.getByText(label, { selector: "nav *" }));
  await waitForView();
}
