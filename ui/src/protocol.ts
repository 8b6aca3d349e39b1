// What the backend answers to each command and sends with each event. ipc.ts types
// invoke() and listen() from these maps, so a call with a wrong argument or a caller
// expecting the wrong result fails to compile.
import type {
  AccountProfile,
  AppSettings,
  BootstrapStatus,
  ChannelDetail,
  ChannelDraft,
  ChannelSummary,
  ChannelVerificationResult,
  ChatChunkPayload,
  ChatDonePayload,
  ChatHistoryMessage,
  ChatSearchHit,
  CreateTaskPayload,
  DesktopAuthStatus,
  GatewayStatus,
  OpenClawConnectionInfo,
  PendingDesktopSignIn,
  RecentSession,
  SendChatResult,
  SkillItem,
  TaskItem,
} from "./types";
import type { ModelProvider, ModelProviderDraft, ModelProviderList, ModelProviderTest } from "./models/types";

type NoArgs = Record<string, never>;

interface Command<Args, Result> {
  args: Args;
  result: Result;
}

export interface Commands {
  // Sign-in and account
  get_auth_status: Command<NoArgs, DesktopAuthStatus>;
  start_desktop_sign_in: Command<{ signinBaseUrl: string }, PendingDesktopSignIn>;
  sign_out: Command<NoArgs, DesktopAuthStatus>;
  get_account_profile: Command<NoArgs, AccountProfile>;

  // Runtime and gateway
  get_bootstrap_status: Command<NoArgs, BootstrapStatus>;
  start_bootstrap: Command<NoArgs, BootstrapStatus>;
  retry_bootstrap: Command<NoArgs, BootstrapStatus>;
  get_gateway_status: Command<NoArgs, GatewayStatus>;
  get_openclaw_connection: Command<NoArgs, OpenClawConnectionInfo>;
  open_openclaw_control: Command<NoArgs, null>;

  // Chat
  send_chat: Command<{ prompt: string; sessionId: string | null }, SendChatResult>;
  stop_chat: Command<{ streamId: string }, null>;
  load_chat_session: Command<{ sessionId: string }, ChatHistoryMessage[]>;
  list_recent_sessions: Command<NoArgs, RecentSession[]>;
  rename_recent_session: Command<{ sessionId: string; title: string }, RecentSession[]>;
  delete_recent_session: Command<{ sessionId: string }, RecentSession[]>;
  search_chat_sessions: Command<{ query: string; limit: number }, ChatSearchHit[]>;
  export_chat_session: Command<{ sessionId: string; format: "markdown" | "json"; path: string }, string>;

  // Tasks
  list_tasks: Command<NoArgs, TaskItem[]>;
  create_task: Command<{ payload: CreateTaskPayload }, TaskItem[]>;
  delete_task: Command<{ taskId: string }, TaskItem[]>;
  set_task_enabled: Command<{ taskId: string; enabled: boolean }, TaskItem[]>;

  // Skills
  list_skills: Command<NoArgs, SkillItem[]>;
  toggle_skill: Command<{ skillId: string; enabled: boolean }, SkillItem[]>;
  run_skill: Command<{ skillId: string }, string>;
  /** Stores the skill's key (null clears it); answers the skill as it is now. */
  set_skill_key: Command<{ skillId: string; key: string | null }, SkillItem>;

  // Model providers
  list_model_providers: Command<NoArgs, ModelProviderList>;
  save_model_provider: Command<{ provider: ModelProviderDraft }, ModelProvider>;
  delete_model_provider: Command<{ id: string }, null>;
  test_model_provider: Command<{ baseUrl: string; apiKey: string | null; model: string }, ModelProviderTest>;
  select_model_provider: Command<{ id: string }, null>;

  // Channels
  list_channels: Command<NoArgs, ChannelSummary[]>;
  get_channel_detail: Command<{ channelId: string }, ChannelDetail>;
  verify_channel: Command<{ channelId: string; draft: ChannelDraft }, ChannelVerificationResult>;
  connect_channel: Command<{ channelId: string; draft: ChannelDraft }, ChannelDetail>;
  disconnect_channel: Command<{ channelId: string }, ChannelDetail>;

  // Settings and windows
  load_settings: Command<NoArgs, AppSettings>;
  save_settings: Command<{ settings: AppSettings }, null>;
  open_dashboard: Command<NoArgs, null>;
  toggle_pet_window: Command<NoArgs, boolean>;

  // Answered by the shell itself.
  "plugin:opener|open_url": Command<{ url: string; with?: string | null }, null>;
  /** The desktop's save dialog: the path picked, or null when cancelled. */
  "plugin:dialog|save": Command<{ defaultName: string; title: string }, string | null>;
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

/** The argument list of invoke(cmd, ...): commands without arguments may omit them. */
export type InvokeArgs<C extends CommandName> = CommandArgs<C> extends NoArgs ? [args?: NoArgs] : [args: CommandArgs<C>];

export interface BackendEvents {
  bootstrap_progress: BootstrapStatus;
  bootstrap_done: BootstrapStatus;
  bootstrap_error: BootstrapStatus;
  auth_status_changed: DesktopAuthStatus;
  chat_chunk: ChatChunkPayload;
  chat_done: ChatDonePayload;
  /** The tray menu's "New Chat": the dashboard starts a new chat. */
  tray_new_chat: null;
  /** OpenClaw's view of the channels changed (a probe found a failing one, say). */
  channels_changed: null;
}

export type EventName = keyof BackendEvents;
