import type { ChannelDraft } from "../types";

export function draftKey(draft: ChannelDraft): string {
  return JSON.stringify({
    appId: (draft.appId ?? "").trim(),
    appSecret: (draft.appSecret ?? "").trim(),
    botToken: (draft.botToken ?? "").trim(),
  });
}

export function channelStatusText(status: string | undefined): string {
  return !status || status === "not_connected" ? "Not connected" : status;
}
