import { useCallback, useRef, useState } from "react";
import { invoke } from "../ipc";
import {
  errorText,
  type ChannelDetail,
  type ChannelDraft,
  type ChannelSummary,
  type ChannelVerificationResult,
  type CreateTaskPayload,
  type SkillItem,
  type TaskItem,
} from "../types";
import { draftKey } from "./logic";

type SetStatus = (text: string) => void;

export function useTaskActions(setTasks: (tasks: TaskItem[]) => void, setStatus: SetStatus) {
  const [togglingId, setTogglingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const refresh = useCallback(async () => {
    try {
      setTasks(await invoke<TaskItem[]>("list_tasks"));
    } catch (error) {
      setStatus(`Load tasks failed: ${errorText(error)}`);
    }
  }, [setTasks, setStatus]);

  const toggle = useCallback(
    async (task: TaskItem, enabled: boolean) => {
      setTogglingId(task.id);
      try {
        setTasks(await invoke<TaskItem[]>("set_task_enabled", { taskId: task.id, enabled }));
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
        setTasks(await invoke<TaskItem[]>("delete_task", { taskId: task.id }));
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
        setTasks(await invoke<TaskItem[]>("create_task", { payload }));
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

export function useSkillActions(setSkills: (skills: SkillItem[]) => void, setStatus: SetStatus) {
  const [togglingId, setTogglingId] = useState<string | null>(null);

  const toggle = useCallback(
    async (skill: SkillItem, enabled: boolean) => {
      setTogglingId(skill.id);
      try {
        setSkills(await invoke<SkillItem[]>("toggle_skill", { skillId: skill.id, enabled }));
        setStatus(`${enabled ? "Enabled" : "Disabled"} skill: ${skill.name}`);
      } catch (error) {
        setStatus(`Toggle skill failed: ${errorText(error)}`);
      } finally {
        setTogglingId(null);
      }
    },
    [setSkills, setStatus],
  );

  return { togglingId, toggle };
}

export type SkillActions = ReturnType<typeof useSkillActions>;

export function useChannelActions(setChannels: (channels: ChannelSummary[]) => void, setStatus: SetStatus) {
  const [selected, setSelectedState] = useState<string | null>(null);
  const [detail, setDetail] = useState<ChannelDetail | null>(null);
  const [draft, setDraftState] = useState<ChannelDraft>({});
  const [verification, setVerification] = useState<ChannelVerificationResult | null>(null);
  const [verifiedKey, setVerifiedKey] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const selectedRef = useRef<string | null>(null);
  const draftRef = useRef<ChannelDraft>({});

  const setSelected = (id: string | null) => {
    selectedRef.current = id;
    setSelectedState(id);
  };
  const setDraft = (next: ChannelDraft) => {
    draftRef.current = next;
    setDraftState(next);
  };

  const select = useCallback(
    async (channelId: string) => {
      setSelected(channelId);
      try {
        const loaded = await invoke<ChannelDetail>("get_channel_detail", { channelId });
        // The user may have picked another card meanwhile; its detail wins.
        if (selectedRef.current !== channelId) return;
        setDetail(loaded);
        setDraft(loaded.draft ?? {});
        setVerification(null);
        setVerifiedKey(null);
      } catch (error) {
        setStatus(`Load channel failed: ${errorText(error)}`);
      }
    },
    [setStatus],
  );

  const close = useCallback(() => {
    setSelected(null);
    setDetail(null);
    setVerification(null);
    setVerifiedKey(null);
  }, []);

  const editDraft = useCallback((next: ChannelDraft) => {
    setDraft(next);
    setVerification(null);
    setVerifiedKey(null);
  }, []);

  const verify = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null) return;
    const sent = draftRef.current;
    setVerifying(true);
    try {
      const result = await invoke<ChannelVerificationResult>("verify_channel", { channelId, draft: sent });
      setVerification(result);
      // Only the draft that was checked counts as verified, not an edit made meanwhile.
      setVerifiedKey(draftRef.current === sent ? draftKey(sent) : null);
      setStatus(result.message || "Channel verified");
    } catch (error) {
      const text = errorText(error);
      setVerification({ ok: false, status: "error", message: text });
      setVerifiedKey(null);
      setStatus(`Verify channel failed: ${text}`);
    } finally {
      setVerifying(false);
    }
  }, [setStatus]);

  const connect = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null || verifiedKey !== draftKey(draftRef.current)) return;
    setConnecting(true);
    try {
      const connected = await invoke<ChannelDetail>("connect_channel", { channelId, draft: draftRef.current });
      setDetail(connected);
      setChannels(await invoke<ChannelSummary[]>("list_channels"));
      setDraft(connected.draft ?? {});
      setStatus(`${connected.name} connected`);
    } catch (error) {
      setStatus(`Connect channel failed: ${errorText(error)}`);
    } finally {
      setConnecting(false);
    }
  }, [verifiedKey, setChannels, setStatus]);

  const disconnect = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null) return;
    setDisconnecting(true);
    try {
      const disconnected = await invoke<ChannelDetail>("disconnect_channel", { channelId });
      setDetail(disconnected);
      setDraft(disconnected.draft ?? {});
      setVerification(null);
      setVerifiedKey(null);
      setChannels(await invoke<ChannelSummary[]>("list_channels"));
      setStatus(`${disconnected.name} disconnected`);
    } catch (error) {
      setStatus(`Disconnect channel failed: ${errorText(error)}`);
    } finally {
      setDisconnecting(false);
    }
  }, [setChannels, setStatus]);

  const verified = verifiedKey !== null && verifiedKey === draftKey(draft);

  return {
    selected,
    detail,
    draft,
    verification,
    verified,
    verifying,
    connecting,
    disconnecting,
    select,
    close,
    editDraft,
    verify,
    connect,
    disconnect,
  };
}

export type ChannelActions = ReturnType<typeof useChannelActions>;
