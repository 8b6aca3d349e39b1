import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { useBackendEvent } from "../useBackendEvent";
import { conversationOf } from "../chat/useChat";
import {
  errorText,
  type AppSettings,
  type ChannelSummary,
  type GatewayStatus,
  type RecentSession,
  type SkillItem,
  type TaskItem,
} from "../types";

export const HISTORY_REFRESH_MS = 10_000;

const DEFAULT_SETTINGS: AppSettings = {
  theme: "sunset",
  dock_side: "right",
  auto_start: false,
  always_on_top: true,
  auto_check_updates: true,
};

/** The lists the dashboard shows, read together at start and after every reply. */
export function useDashboardData() {
  const setStatus = useSetStatus();
  const [gatewayStatus, setGatewayStatus] = useState<GatewayStatus | null>(null);
  const [skills, setSkills] = useState<SkillItem[]>([]);
  const [tasks, setTasks] = useState<TaskItem[]>([]);
  const [channels, setChannels] = useState<ChannelSummary[]>([]);
  const [, setSettings] = useState<AppSettings>(DEFAULT_SETTINGS);
  const [recent, setRecent] = useState<RecentSession[]>([]);

  // Answers that arrive after the dashboard went away are dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fullRefresh = useCallback(async () => {
    try {
      const [gateway, skillList, taskList, channelList, settings, sessions] = await Promise.all([
        invoke("get_gateway_status"),
        invoke("list_skills"),
        invoke("list_tasks"),
        invoke("list_channels"),
        invoke("load_settings"),
        invoke("list_recent_sessions"),
      ]);
      if (!mounted.current) return;
      setGatewayStatus(gateway);
      setSkills(skillList);
      setTasks(taskList);
      setChannels(channelList);
      setSettings(settings);
      setRecent(sessions);
    } catch (error) {
      if (mounted.current) setStatus(`Load failed: ${errorText(error)}`);
    }
  }, [setStatus]);

  const historyRefresh = useCallback(async () => {
    try {
      const sessions = await invoke("list_recent_sessions");
      if (mounted.current) setRecent(sessions);
    } catch {
      // The next refresh tries again.
    }
  }, []);

  useEffect(() => {
    void fullRefresh();
    const timer = setInterval(() => void historyRefresh(), HISTORY_REFRESH_MS);
    return () => clearInterval(timer);
  }, [fullRefresh, historyRefresh]);

  useBackendEvent("chat_chunk", (payload) => {
    // A task run writes its own conversation: show it in the history as it grows.
    if (conversationOf(payload).startsWith("task-")) void historyRefresh();
  });
  useBackendEvent("chat_done", () => void fullRefresh());

  return { gatewayStatus, skills, setSkills, tasks, setTasks, channels, setChannels, recent, setRecent };
}

export type DashboardData = ReturnType<typeof useDashboardData>;
