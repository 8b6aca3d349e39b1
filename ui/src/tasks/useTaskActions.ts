import { useCallback, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText, type CreateTaskPayload, type TaskItem } from "../types";

export function useTaskActions(setTasks: (tasks: TaskItem[]) => void) {
  const setStatus = useSetStatus();
  const [togglingId, setTogglingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const refresh = useCallback(async () => {
    try {
      setTasks(await invoke("list_tasks"));
    } catch (error) {
      setStatus(`Load tasks failed: ${errorText(error)}`);
    }
  }, [setTasks, setStatus]);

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

  return { togglingId, deletingId, creating, refresh, toggle, remove, create };
}

export type TaskActions = ReturnType<typeof useTaskActions>;
