import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, showDashboardTab, preloadLazyViews } from "../test/render";
import type { ChannelDetail } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

describe("channels view", () => {
  const TELEGRAM: ChannelDetail = {
    id: "telegram",
    name: "Telegram",
    description: "Chat via your own Telegram Bot.",
    connected: false,
    status: "not_connected",
    lastError: null,
    fields: ["botToken"],
    draft: null,
  };
  const FEISHU: ChannelDetail = {
    ...TELEGRAM,
    id: "feishu",
    name: "Feishu (Lark)",
    description: "AI in Feishu groups via WebSocket.",
    fields: ["appId", "appSecret"],
  };

  beforeEach(() => {
    backend.on("list_channels", [TELEGRAM, FEISHU].map(({ fields: _f, draft: _d, ...summary }) => summary));
  });

  async function openChannel(detail: ChannelDetail) {
    backend.on("get_channel_detail", detail);
    await showDashboardTab("Channels");
    await userEvent.click(await screen.findByRole("button", { name: detail.name }));
    return screen.findByRole("dialog");
  }

  it("needs a fresh verification after any edit before Connect is enabled", async () => {
    const drawer = await openChannel(TELEGRAM);
    const connect = within(drawer).getByRole("button", { name: "Connect" });
    expect(connect).toBeDisabled();
    const token = within(drawer).getByLabelText("Bot Token");
    await userEvent.type(token, "123:abc");
    backend.on("verify_channel", { ok: true, status: "verified", message: "Telegram bot @quill_bot verified" });
    await userEvent.click(within(drawer).getByRole("button", { name: "Verify" }));
    expect(await within(drawer).findByText("Telegram bot @quill_bot verified")).toBeInTheDocument();
    expect(backend.callsOf("verify_channel")[0].args).toEqual({ channelId: "telegram", draft: { botToken: "123:abc" } });
    await waitFor(() => expect(connect).toBeEnabled());

    await userEvent.type(token, "x");
    expect(connect).toBeDisabled();
    expect(within(drawer).queryByText("Telegram bot @quill_bot verified")).toBeNull();
    // Back to the verified value: still unverified until the next check.
    await userEvent.type(token, "{Backspace}");
    expect(connect).toBeDisabled();
  });

  it("shows a failed verification in red and keeps Connect disabled", async () => {
    const drawer = await openChannel(TELEGRAM);
    await userEvent.type(within(drawer).getByLabelText("Bot Token"), "bad");
    backend.fail("verify_channel", "Telegram bot token is required.");
    await userEvent.click(within(drawer).getByRole("button", { name: "Verify" }));
    const result = await within(drawer).findByTestId("channel-result");
    expect(result).toHaveTextContent("Telegram bot token is required.");
    expect(result.style.color).toContain("red");
    expect(screen.getByTestId("status-line")).toHaveTextContent("Verify channel failed: Telegram bot token is required.");
    expect(within(drawer).getByRole("button", { name: "Connect" })).toBeDisabled();
  });

  it("connects a verified draft, then disconnects", async () => {
    const drawer = await openChannel(FEISHU);
    expect(within(drawer).queryByLabelText("Bot Token")).toBeNull();
    await userEvent.type(within(drawer).getByLabelText("App ID"), "cli_1");
    await userEvent.type(within(drawer).getByLabelText("App Secret"), "s3cret");
    backend.on("verify_channel", { ok: true, status: "verified", message: null });
    await userEvent.click(within(drawer).getByRole("button", { name: "Verify" }));
    await screen.findByText("Channel verified");

    const connected = { ...FEISHU, connected: true, status: "connected", draft: { appId: "cli_1", appSecret: "s3cret" } };
    backend.on("connect_channel", connected);
    backend.on("list_channels", [TELEGRAM, connected]);
    await userEvent.click(within(drawer).getByRole("button", { name: "Connect" }));
    expect(await screen.findByText("Feishu (Lark) connected")).toBeInTheDocument();
    expect(backend.callsOf("connect_channel")[0].args).toEqual({
      channelId: "feishu",
      draft: { appId: "cli_1", appSecret: "s3cret" },
    });
    expect(screen.getAllByText("connected").length).toBeGreaterThan(0);

    backend.on("disconnect_channel", { ...FEISHU, draft: null });
    backend.on("list_channels", [TELEGRAM, FEISHU]);
    await userEvent.click(within(drawer).getByRole("button", { name: "Disconnect" }));
    expect(await screen.findByText("Feishu (Lark) disconnected")).toBeInTheDocument();
    expect(within(drawer).getByLabelText("App ID")).toHaveValue("");
    expect(within(drawer).getByRole("button", { name: "Connect" })).toBeDisabled();
  });

  it("follows OpenClaw's findings: a failing channel shows why and can be disconnected", async () => {
    const connected = { ...TELEGRAM, connected: true, status: "connected", draft: { botToken: "123:abc" } };
    const summary = ({ fields: _f, draft: _d, ...rest }: ChannelDetail) => rest;
    backend.on("list_channels", [summary(connected), summary(FEISHU)]);
    const drawer = await openChannel(connected);
    expect(within(drawer).queryByRole("button", { name: "Connect" })).toBeNull();

    const failing = { ...connected, connected: false, status: "error", lastError: "401: Unauthorized" };
    backend.on("get_channel_detail", failing);
    backend.on("list_channels", [summary(failing), summary(FEISHU)]);
    await userEvent.type(within(drawer).getByLabelText("Bot Token"), "9");
    backend.emit("channels_changed", null);
    expect(await within(drawer).findByTestId("channel-result")).toHaveTextContent("401: Unauthorized");
    await waitFor(() => expect(backend.callsOf("list_channels").length).toBeGreaterThan(1));
    // What the user was typing stays.
    expect(within(drawer).getByLabelText("Bot Token")).toHaveValue("123:abc9");

    backend.on("disconnect_channel", TELEGRAM);
    backend.on("list_channels", [TELEGRAM, FEISHU]);
    await userEvent.click(within(drawer).getByRole("button", { name: "Disconnect" }));
    expect(await screen.findByText("Telegram disconnected")).toBeInTheDocument();
    expect(within(drawer).queryByRole("button", { name: "Disconnect" })).toBeNull();
  });

  it("opens the drawer without detail when loading it fails", async () => {
    backend.fail("get_channel_detail", "config unreadable");
    await showDashboardTab("Channels");
    await userEvent.click(await screen.findByRole("button", { name: "Telegram" }));
    const drawer = await screen.findByRole("dialog");
    expect(within(drawer).getByText("Channel")).toBeInTheDocument();
    expect(within(drawer).getByText("Not connected")).toBeInTheDocument();
    expect(within(drawer).getByText("Connect OpenClaw to your bot.")).toBeInTheDocument();
    expect(screen.getByTestId("status-line")).toHaveTextContent("Load channel failed: config unreadable");
  });
});
