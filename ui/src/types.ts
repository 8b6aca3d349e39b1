export interface BootstrapStatus {
  phase: string;
  progress: number;
  headline: string;
  detail: string;
  error: string | null;
  ready: boolean;
}

export interface DesktopAuthStatus {
  phase: string;
  lastError: string | null;
}

export interface PendingDesktopSignIn {
  signinUrl: string;
  port: number;
  state: string;
}

export interface GatewayStatus {
  connected: boolean;
  runtime?: string;
  endpoint?: string;
  control_url: string;
  latency_ms?: number | null;
  updated_at?: string;
}

export interface OpenClawConnectionInfo {
  api_url: string;
  api_key: string;
}

export interface RecentSession {
  id: string;
  title: string;
  meta: string;
}

export interface ChatHistoryMessage {
  id: string;
  role: string;
  text: string;
}

export interface SendChatResult {
  session_id: string;
  stream_id: string;
}

export interface ChatChunkPayload {
  session_id: string;
  agent_session_id?: string | null;
  chunk: string;
}

export interface ChatDonePayload {
  session_id: string;
  agent_session_id?: string | null;
  /** Set when the reply ended because it was stopped. */
  stopped?: boolean;
}

export interface ChatSearchHit {
  id: string;
  title: string;
  meta: string;
  match: string;
}

export interface TaskItem {
  id: string;
  title: string;
  description: string;
  prompt: string;
  status: string;
  enabled: boolean;
  scheduleMode: string;
  scheduleLabel: string;
  lastRunLabel: string;
  nextRunLabel: string;
}

export type ScheduleMode = "interval" | "cron" | "once";
export type IntervalUnit = "minute" | "hour" | "day";

export interface CreateTaskPayload {
  title: string;
  description: string;
  prompt: string;
  scheduleMode: ScheduleMode;
  intervalValue?: number;
  intervalUnit?: IntervalUnit;
  cronExpr?: string;
  runAt?: string;
}

export interface SkillItem {
  id: string;
  name: string;
  description: string;
  hotkey?: string;
  trigger?: string;
  category: string;
  enabled: boolean;
  /** Whether OpenClaw can use the skill; absent when the backend does not say. */
  eligible?: boolean;
  /** What the skill lacks to be usable (an environment variable, a binary…). */
  missing?: string[];
  /** A short hint of the stored key, never the key; null when none is stored. */
  keyHint?: string | null;
}

export interface ChannelDraft {
  appId?: string | null;
  appSecret?: string | null;
  botToken?: string | null;
}

export interface ChannelSummary {
  id: string;
  name: string;
  description: string;
  connected: boolean;
  status: string;
  lastError?: string | null;
}

export interface ChannelDetail extends ChannelSummary {
  fields: string[];
  draft?: ChannelDraft | null;
}

export interface ChannelVerificationResult {
  ok: boolean;
  status: string;
  message?: string | null;
}

export interface AccountProfile {
  id: string;
  name: string;
  email: string;
  credit: string;
  subCredit: string;
  pkgCode: string;
  subStatus: string;
  avatar: string;
  status: string;
  lastPaymentTime: string;
  nextBillingTime: string;
  appName: string;
  appVersion: string;
}

export interface AppSettings {
  theme: string;
  dock_side: string;
  auto_start: boolean;
  always_on_top: boolean;
  auto_check_updates: boolean;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
