import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, showDashboardTab, preloadLazyViews } from "../test/render";
import { TASK_REFRESH_MS } from "./TasksView";
import type { TaskItem } from "../types";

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

beforeAll(preloadLazyViews, 120_000);

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

afterEach(() => vi.useRealTimers());

describe("tasks view", () => {
  beforeEach(() => backend.on("list_tasks", TASKS));

  it("shows the schedule and next-run texts and counts the filters", async () => {
    await showDashboardTab("Tasks");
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
    await showDashboardTab("Tasks");
    await userEvent.click(await screen.findByRole("button", { name: "Disabled (0)" }));
    expect(screen.getByText("No tasks yet")).toBeInTheDocument();
    expect(
      screen.getByText('Click on the "New Task" button at the top right to create the first scheduled task.'),
    ).toBeInTheDocument();
  });

  it("reports toggles and deletions with the Chinese status texts", async () => {
    await showDashboardTab("Tasks");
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
    await showDashboardTab("Tasks");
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
    await showDashboardTab("Tasks");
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
