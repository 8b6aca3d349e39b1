// Replies as they stream, kept per stream whatever conversation is on screen, so a
// reply never shows in another conversation and is still there when its own returns.

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  streaming: boolean;
  /** The reply ended because it was stopped. */
  stopped?: boolean;
  /** The stream a reply bubble shows. */
  streamId?: string;
}

export interface Stream {
  id: string;
  conversation: string;
  text: string;
  done: boolean;
  stopped: boolean;
  /** Sent from this page: kept after it ends until its conversation is shown again. */
  ours: boolean;
  /** Has text or an ending the screen has not drawn. */
  unseen: boolean;
}

export function newStream(id: string, conversation: string): Stream {
  return { id, conversation, text: "", done: false, stopped: false, ours: false, unseen: false };
}

export function replyBubble(stream: Stream): ChatMessage {
  return {
    id: `assistant-${stream.id}`,
    role: "assistant",
    text: stream.text,
    streaming: !stream.done,
    stopped: stream.stopped,
    streamId: stream.id,
  };
}

/** Replaces the stream's bubble in place, or appends it. */
export function upsertBubble(list: ChatMessage[], bubble: ChatMessage): ChatMessage[] {
  const index = list.findIndex((message) => message.id === bubble.id);
  if (index < 0) return [...list, bubble];
  const next = list.slice();
  next[index] = bubble;
  return next;
}

/**
 * A loaded transcript plus the conversation's replies it cannot hold yet: those still
 * streaming, and those that ended off screen unless the transcript already has them.
 */
export function withLiveReplies(history: ChatMessage[], streams: Stream[]): ChatMessage[] {
  const stored = new Set(history.filter((message) => message.role === "assistant").map((message) => message.text.trim()));
  const live = streams.filter((stream) => !stream.done || (stream.unseen && !stored.has(stream.text.trim())));
  return [...history, ...live.map(replyBubble)];
}
