import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, renderWithTheme } from "../test/render";
import { Dashboard } from "../dashboard/Dashboard";
import { TASK_REFRESH_MS } from "./TasksView";
import type { ChannelDetail, SkillItem, TaskItem } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

function task(id: string, title: string, extra: Partial<TaskItem> = {}): TaskItem {
  return {
    id,
    title,
    description: "",
    prompt: `prompt of ${title}`,
    status: "idle",
    enabled: true,
    scheduleMode: "interval",
    scheduleLabel: "每30分钟",
    lastRunLabel: "",
    nextRunLabel: "",
    ...extra,
  };
}

const TASKS = [
  task("j1", "早报", { description: "Morning digest", nextRunLabel: "03-01 09:30" }),
  task("j2", "Backup", { enabled: false, scheduleLabel: "Cron: 0 2 * * *", status: "error" }),
];

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

afterEach(() => vi.useRealTimers());

async function showTab(label: string) {
  renderWithTheme(<Dashboard onSignOut={() => {}} />);
  await waitFor(() => expect(backend.callsOf("list_recent_sessions").length).toBeGreaterThan(0));
  await userEvent.click(screen.getByText(label, { selector: "nav *" }));
}

describe("tasks view", () => {
  beforeEach(() => backend.on("list_tasks", TASKS));

  it("shows the schedule and next-run texts and counts the filters", async () => {
    await showTab("Tasks");
    const cards = await screen.findAllByTestId("task-card");
    expect(cards).toHaveLength(2);
    expect(within(cards[0]).getByText("Every 30分钟 · Next run 03-01 09:30")).toBeInTheDocument();
    expect(within(cards[0]).getByText("Morning digest")).toBeInTheDocument();
    expect(within(cards[1]).getByText("Cron: 0 2 * * * · Next run soon")).toBeInTheDocument();
    // No description: the prompt stands in for it, above the prompt line itself.
    expect(within(cards[1]).getAllByText("prompt of Backup")).toHaveLength(2);

    await userEvent.click(screen.getByRole("button", { name: "Disabled (1)" }));
    expect(screen.getAllByTestId("task-card")).toHaveLength(1);
    expect(screen.getByText("Backup")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Enabled (1)" }));
    expect(screen.getByText("早报")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "All (2)" })).toBeInTheDocument();
  });

  it("shows the empty card when the filter leaves nothing", async () => {
    backend.on("list_tasks", [TASKS[0]]);
    await showTab("Tasks");
    await userEvent.click(await screen.findByRole("button", { name: "Disabled (0)" }));
    expect(screen.getByText("No tasks yet")).toBeInTheDocument();
    expect(
      screen.getByText('Click on the "New Task" button at the top right to create the first scheduled task.'),
    ).toBeInTheDocument();
  });

  it("reports toggles and deletions with the Chinese status texts", async () => {
    await showTab("Tasks");
    backend.on("set_task_enabled", [TASKS[0], { ...TASKS[1], enabled: true }]);
    await userEvent.click(await screen.findByRole("switch", { name: "Enable Backup" }));
    expect(await screen.findByText("已启用任务：Backup")).toBeInTheDocument();
    expect(backend.callsOf("set_task_enabled")[0].args).toEqual({ taskId: "j2", enabled: true });

    backend.on("set_task_enabled", TASKS);
    await userEvent.click(screen.getByRole("switch", { name: "Enable 早报" }));
    expect(await screen.findByText("已停用任务：早报")).toBeInTheDocument();

    backend.on("delete_task", [TASKS[1]]);
    await userEvent.click(within(screen.getAllByTestId("task-card")[0]).getByRole("button", { name: "Delete task" }));
    expect(await screen.findByText("已删除任务：早报")).toBeInTheDocument();
    expect(screen.getAllByTestId("task-card")).toHaveLength(1);

    backend.fail("delete_task", "cron rm exited with 1");
    await userEvent.click(screen.getByRole("button", { name: "Delete task" }));
    expect(await screen.findByText("Delete task failed: cron rm exited with 1")).toBeInTheDocument();
    expect(screen.getAllByTestId("task-card")).toHaveLength(1);
  });

  it("refreshes every 15 seconds while shown and reports a failed load", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await showTab("Tasks");
    const before = backend.callsOf("list_tasks").length;
    backend.on("list_tasks", [TASKS[0]]);
    await act(async () => vi.advanceTimersByTime(TASK_REFRESH_MS));
    expect(backend.callsOf("list_tasks").length).toBe(before + 1);
    await waitFor(() => expect(screen.getAllByTestId("task-card")).toHaveLength(1));

    backend.fail("list_tasks", "cron list failed");
    await userEvent.click(screen.getByRole("button", { name: "刷新任务列表" }));
    expect(await screen.findByText("Load tasks failed: cron list failed")).toBeInTheDocument();

    await userEvent.click(screen.getByText("Skills", { selector: "nav *" }));
    const afterLeaving = backend.callsOf("list_tasks").length;
    await act(async () => vi.advanceTimersByTime(TASK_REFRESH_MS * 2));
    expect(backend.callsOf("list_tasks").length).toBe(afterLeaving);
  });
});

describe("create-task dialog", () => {
  async function openDialog() {
    backend.on("list_tasks", []);
    await showTab("Tasks");
    await userEvent.click(screen.getByRole("button", { name: "+ New Task" }));
    return screen.findByRole("dialog", { name: "新建任务" });
  }

  it("sends an interval task with its value and unit only, then closes and resets", async () => {
    const dialog = await openDialog();
    expect(within(dialog).getByText("按固定间隔执行，如每 30 分钟、每 1 小时、每天。")).toBeInTheDocument();
    await userEvent.type(within(dialog).getByLabelText(/任务名称/), "  早报  ");
    await userEvent.type(within(dialog).getByLabelText(/AI 指令/), " 总结新闻 ");
    const value = within(dialog).getByRole("textbox", { name: "间隔" });
    await userEvent.clear(value);
    await userEvent.type(value, "30");
    backend.on("create_task", [task("j9", "早报")]);
    await userEvent.click(within(dialog).getByRole("button", { name: "创建" }));

    await screen.findByText("已创建任务：早报");
    expect(backend.callsOf("create_task")[0].args).toEqual({
      payload: {
        title: "早报",
        description: "",
        prompt: "总结新闻",
        scheduleMode: "interval",
        intervalValue: 30,
        intervalUnit: "hour",
      },
    });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await userEvent.click(screen.getByRole("button", { name: "+ New Task" }));
    const reopened = await screen.findByRole("dialog", { name: "新建任务" });
    expect(within(reopened).getByLabelText(/任务名称/)).toHaveValue("");
  });

  it("sends only runAt for a once task and keeps the dialog open with the error on failure", async () => {
    const dialog = await openDialog();
    await userEvent.click(within(dialog).getByText("一次性"));
    expect(within(dialog).getByText("只执行一次，执行后任务会自动结束。")).toBeInTheDocument();
    expect(within(dialog).queryByRole("textbox", { name: "间隔" })).toBeNull();
    await userEvent.type(within(dialog).getByLabelText(/任务名称/), "提醒");
    await userEvent.type(within(dialog).getByLabelText(/AI 指令/), "提醒我开会");
    fireEvent.change(within(dialog).getByLabelText(/执行时间/), { target: { value: "2030-03-01T09:30" } });
    backend.fail("create_task", "执行时间不能早于当前时间");
    await userEvent.click(within(dialog).getByRole("button", { name: "创建" }));

    expect(await within(dialog).findByText("执行时间不能早于当前时间")).toBeInTheDocument();
    expect(screen.getByTestId("status-line")).toHaveTextContent("Create task failed: 执行时间不能早于当前时间");
    const payload = backend.callsOf("create_task")[0].args.payload as Record<string, unknown>;
    expect(payload).toEqual({
      title: "提醒",
      description: "",
      prompt: "提醒我开会",
      scheduleMode: "once",
      runAt: "2030-03-01T09:30",
    });

    await userEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await userEvent.click(screen.getByRole("button", { name: "+ New Task" }));
    const reopened = await screen.findByRole("dialog", { name: "新建任务" });
    expect(within(reopened).queryByText("执行时间不能早于当前时间")).toBeNull();
    expect(within(reopened).getByText("按固定间隔执行，如每 30 分钟、每 1 小时、每天。")).toBeInTheDocument();
  });

  it("sends only the trimmed cron expression for a cron task", async () => {
    const dialog = await openDialog();
    await userEvent.click(within(dialog).getByRole("radio", { name: "Cron 表达式" }));
    expect(within(dialog).getByText("使用标准 Cron 表达式，例如 0 9 * * *。")).toBeInTheDocument();
    await userEvent.type(within(dialog).getByLabelText(/任务名称/), "Nightly");
    await userEvent.type(within(dialog).getByPlaceholderText("例如：0 9 * * *"), " 0 2 * * * ");
    await userEvent.type(within(dialog).getByLabelText(/AI 指令/), "Back up notes");
    backend.on("create_task", []);
    await userEvent.click(within(dialog).getByRole("button", { name: "创建" }));
    await screen.findByText("已创建任务：Nightly");
    const payload = backend.callsOf("create_task")[0].args.payload as Record<string, unknown>;
    expect(Object.keys(payload)).toEqual(["title", "description", "prompt", "scheduleMode", "cronExpr"]);
    expect(payload.cronExpr).toBe("0 2 * * *");
  });

  it("does not submit while a required field is empty", async () => {
    const dialog = await openDialog();
    await userEvent.type(within(dialog).getByLabelText(/任务名称/), "No prompt");
    await userEvent.click(within(dialog).getByRole("button", { name: "创建" }));
    expect(backend.callsOf("create_task")).toHaveLength(0);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});

describe("skills view", () => {
  const SKILLS: SkillItem[] = [
    { id: "s1", name: "Clip Maker", description: "Cut Highlights", category: " VIDEO ", enabled: true },
    { id: "s2", name: "Linter", description: "Checks style", category: "code", enabled: false },
    { id: "s3", name: "Notes", description: "Keeps notes", category: "", enabled: true },
  ];

  it("shows the overview card when there are no skills", async () => {
    await showTab("Skills");
    expect(screen.getByText("Reusable workspace skills")).toBeInTheDocument();
    expect(screen.getByText("Release Check")).toBeInTheDocument();
  });

  it("files skills under their categories and counts installed ones over the whole list", async () => {
    backend.on("list_skills", SKILLS);
    await showTab("Skills");
    await screen.findByText("Clip Maker");
    expect(screen.getAllByTestId("skill-letter").map((tile) => tile.textContent)).toEqual(["A", "D", "C"]);
    expect(screen.getByTestId("skill-count")).toHaveTextContent("3");
    expect(screen.getByTestId("installed-count")).toHaveTextContent("2");

    await userEvent.click(screen.getByRole("tab", { name: /Productivity/ }));
    expect(screen.getAllByTestId("skill-row")).toHaveLength(1);
    expect(screen.getByTestId("installed-count")).toHaveTextContent("2");
    await userEvent.click(screen.getByRole("tab", { name: /Developer/ }));
    expect(screen.getByText("Linter")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: /Custom/ }));
    expect(screen.getByText("Notes")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("tab", { name: /All/ }));
    await userEvent.type(screen.getByPlaceholderText("Search skills..."), "highlights");
    expect(screen.getAllByTestId("skill-row")).toHaveLength(1);
    expect(screen.getByText("Clip Maker")).toBeInTheDocument();
    await userEvent.type(screen.getByPlaceholderText("Search skills..."), "zzz");
    expect(screen.getByText("No matching skills")).toBeInTheDocument();
    expect(screen.getByText("Try another category or keyword.")).toBeInTheDocument();
  });

  it("installs and disables skills and reports the result", async () => {
    backend.on("list_skills", SKILLS);
    await showTab("Skills");
    const linter = (await screen.findByText("Linter")).closest("[data-testid=skill-row]") as HTMLElement;
    backend.on("toggle_skill", SKILLS.map((skill) => ({ ...skill, enabled: true })));
    await userEvent.click(within(linter).getByRole("button", { name: "Install" }));
    expect(await screen.findByText("Enabled skill: Linter")).toBeInTheDocument();
    expect(backend.callsOf("toggle_skill")[0].args).toEqual({ skillId: "s2", enabled: true });
    expect(screen.getByTestId("installed-count")).toHaveTextContent("3");
    expect(within(linter).getByRole("button", { name: "Uninstall" })).toBeDisabled();

    backend.fail("toggle_skill", "skill file missing");
    await userEvent.click(within(linter).getByRole("button", { name: "Disable" }));
    expect(await screen.findByText("Toggle skill failed: skill file missing")).toBeInTheDocument();
  });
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
    await showTab("Channels");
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

  it("opens the drawer without detail when loading it fails", async () => {
    backend.fail("get_channel_detail", "config unreadable");
    await showTab("Channels");
    await userEvent.click(await screen.findByRole("button", { name: "Telegram" }));
    const drawer = await screen.findByRole("dialog");
    expect(within(drawer).getByText("Channel")).toBeInTheDocument();
    expect(within(drawer).getByText("Not connected")).toBeInTheDocument();
    expect(within(drawer).getByText("Connect OpenClaw to your bot.")).toBeInTheDocument();
    expect(screen.getByTestId("status-line")).toHaveTextContent("Load channel failed: config unreadable");
  });
});
