import { useCallback, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type CreateTaskPayload, type TaskItem } from "../types";
import { useBackendEvent } from "../useBackendEvent";
import { useSection } from "../useSection";

const NO_TASKS: TaskItem[] = [];
const listTasks = () => invoke("list_tasks");

/** The task list with its own loading and error state, and what can be done to it. */
export function useTasks() {
  const setStatus = useSetStatus();
  const list = useSection(listTasks, NO_TASKS);
  const { reload, set: setTasks } = list;
  // A reply may have created or changed a task.
  useBackendEvent("chat_done", () => void reload());
  const [togglingId, setTogglingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const refresh = useCallback(async () => {
    const failure = await reload();
    if (failure !== null) setStatus(`Load tasks failed: ${failure}`);
  }, [reload, setStatus]);

  const toggle = useCallback(
    async (task: TaskItem, enabled: boolean) => {
      setTogglingId(task.id);
      try {
        setTasks(await invoke("set_task_enabled", { taskId: task.id, enabled }));
        setStatus(`${enabled ? "已启用" : "已停用"}任务：${task.title}`);
      } catch (error) {
        setStatus(`Toggle task failed: ${errorText(error)}`);
      } finally {
        setTogglingId(null);
      }
    },
    [setTasks, setStatus],
  );

  const remove = useCallback(
    async (task: TaskItem) => {
      setDeletingId(task.id);
      try {
        setTasks(await invoke("delete_task", { taskId: task.id }));
        setStatus(`已删除任务：${task.title}`);
      } catch (error) {
        setStatus(`Delete task failed: ${errorText(error)}`);
      } finally {
        setDeletingId(null);
      }
    },
    [setTasks, setStatus],
  );

  /** Rejects with the error text so that the dialog can show it. */
  const create = useCallback(
    async (payload: CreateTaskPayload) => {
      setCreating(true);
      try {
        setTasks(await invoke("create_task", { payload }));
        setStatus(`已创建任务：${payload.title}`);
      } catch (error) {
        const text = errorText(error);
        setStatus(`Create task failed: ${text}`);
        throw text;
      } finally {
        setCreating(false);
      }
    },
    [setTasks, setStatus],
  );

  return { list, togglingId, deletingId, creating, refresh, toggle, remove, create };
}

export type Tasks = ReturnType<typeof useTasks>;
