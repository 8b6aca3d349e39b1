import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { useBackendEvent } from "../useBackendEvent";
import { errorText, type ChatChunkPayload, type ChatDonePayload, type RecentSession } from "../types";
import { newStream, replyBubble, upsertBubble, withLiveReplies, type ChatMessage, type Stream } from "./streams";

export type { ChatMessage } from "./streams";

/** The conversation an event belongs to. */
export function conversationOf(payload: { session_id: string; agent_session_id?: string | null }): string {
  return payload.agent_session_id ? payload.agent_session_id : payload.session_id;
}

/** The conversation on screen and its replies; `showChatTab` brings the chat to the front. */
export function useChat(showChatTab: () => void) {
  const setStatus = useSetStatus();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [activeConversation, setActiveConversationState] = useState<string | null>(null);
  const [composerText, setComposerText] = useState("");
  const [sending, setSending] = useState(false);
  // Event handlers and in-flight calls read these, so they always see the latest values.
  const activeRef = useRef<string | null>(null);
  const sendingRef = useRef(false);
  const composerRef = useRef("");
  const showChatTabRef = useRef(showChatTab);
  useLayoutEffect(() => {
    showChatTabRef.current = showChatTab;
  });
  const streams = useRef(new Map<string, Stream>());
  // The last message sent from here, for when the screen holds none of the user's.
  const lastSent = useRef<string | null>(null);
  // Counts what took the screen (a conversation, a new chat); an answer meant for an
  // earlier screen must not draw on this one.
  const screen = useRef(0);
  // A transcript is on its way: replies are kept, not drawn, until it arrives.
  const loading = useRef(false);
  // The screen whose new-chat message awaits send_chat's answer. Its reply may come
  // first; that screen then takes the reply's conversation.
  const newChatSend = useRef<number | null>(null);
  // Streams the user asked to stop; their chat_done marks them stopped.
  const [stopping, setStopping] = useState<ReadonlySet<string>>(new Set());
  const stoppingRef = useRef<ReadonlySet<string>>(new Set());

  const setActiveConversation = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveConversationState(id);
  }, []);

  const updateComposer = useCallback((text: string) => {
    composerRef.current = text;
    setComposerText(text);
  }, []);

  const onScreen = (stream: Stream) => !loading.current && activeRef.current === stream.conversation;

  const setStoppingIds = useCallback((change: (ids: Set<string>) => void) => {
    const next = new Set(stoppingRef.current);
    change(next);
    stoppingRef.current = next;
    setStopping(next);
  }, []);

  const draw = useCallback((stream: Stream) => {
    stream.unseen = false;
    const bubble = replyBubble(stream);
    setMessages((list) => upsertBubble(list, bubble));
  }, []);

  const send = useCallback(
    async (given?: string) => {
      const prompt = (given ?? composerRef.current).trim();
      if (prompt === "" || sendingRef.current) return;
      const from = screen.current;
      const conversation = activeRef.current;
      setMessages((list) => [...list, { id: `user-${Date.now()}`, role: "user", text: prompt, streaming: false }]);
      lastSent.current = prompt;
      sendingRef.current = true;
      setSending(true);
      updateComposer("");
      if (conversation === null) newChatSend.current = from;
      try {
        const result = await invoke("send_chat", { prompt, sessionId: conversation });
        let stream = streams.current.get(result.stream_id);
        if (!stream) {
          stream = newStream(result.stream_id, result.session_id);
          streams.current.set(stream.id, stream);
        }
        stream.ours = true;
        if (screen.current === from) {
          setActiveConversation(result.session_id);
          draw(stream);
        }
        setStatus("AI stream started");
      } catch (error) {
        setStatus(`Chat failed: ${errorText(error)}`);
      } finally {
        if (newChatSend.current === from) newChatSend.current = null;
        sendingRef.current = false;
        setSending(false);
      }
    },
    [setActiveConversation, updateComposer, setStatus, draw],
  );

  const handleChunk = (payload: ChatChunkPayload) => {
    const conversation = conversationOf(payload);
    let stream = streams.current.get(payload.session_id);
    if (!stream) {
      stream = newStream(payload.session_id, conversation);
      streams.current.set(stream.id, stream);
      const adopt =
        activeRef.current === null &&
        newChatSend.current === screen.current &&
        !loading.current &&
        !conversation.startsWith("task-");
      if (adopt) {
        stream.ours = true;
        setActiveConversation(conversation);
      }
    }
    stream.text += payload.chunk;
    if (onScreen(stream)) draw(stream);
    else stream.unseen = true;
  };

  const handleDone = (payload: ChatDonePayload) => {
    const stream = streams.current.get(payload.session_id);
    // A reply that never sent a chunk here has nothing to draw; its transcript has it.
    if (!stream) return;
    stream.done = true;
    const asked = stoppingRef.current.has(stream.id);
    if (asked) setStoppingIds((ids) => ids.delete(stream.id));
    if (asked || payload.stopped === true) stream.stopped = true;
    if (onScreen(stream)) draw(stream);
    else if (stream.ours) stream.unseen = true;
    else streams.current.delete(stream.id);
  };

  /** Stops every reply streaming on screen; each keeps what it said so far. */
  const stop = useCallback(() => {
    const ids = messages
      .filter((message) => message.streaming && message.streamId !== undefined)
      .map((message) => message.streamId!)
      .filter((id) => !stoppingRef.current.has(id));
    for (const streamId of ids) {
      setStoppingIds((set) => set.add(streamId));
      invoke("stop_chat", { streamId }).catch((error) => {
        setStoppingIds((set) => set.delete(streamId));
        setStatus(`Stop failed: ${errorText(error)}`);
      });
    }
  }, [messages, setStoppingIds, setStatus]);

  /** The user's last message on screen, else the last one sent from this page. */
  const lastMessage = useCallback((): string | null => {
    for (let index = messages.length - 1; index >= 0; index--) {
      if (messages[index].role === "user") return messages[index].text;
    }
    return lastSent.current;
  }, [messages]);

  const streaming = messages.some((message) => message.streaming);
  const stopPending = streaming && messages.every((message) => !message.streaming || stopping.has(message.streamId ?? ""));

  useBackendEvent("chat_chunk", handleChunk);
  useBackendEvent("chat_done", handleDone);

  const newChat = useCallback(() => {
    screen.current++;
    loading.current = false;
    showChatTabRef.current();
    setActiveConversation(null);
    setMessages([]);
    updateComposer("");
    setStatus("New chat ready");
  }, [setActiveConversation, updateComposer, setStatus]);

  const openConversation = useCallback(
    async (session: RecentSession) => {
      showChatTabRef.current();
      const mine = ++screen.current;
      const previous = activeRef.current;
      setActiveConversation(session.id);
      loading.current = true;
      try {
        const history = await invoke("load_chat_session", { sessionId: session.id });
        // A later pick wins: a slow load must not fill another conversation's screen.
        if (screen.current !== mine) return;
        loading.current = false;
        const live = [...streams.current.values()].filter((stream) => stream.conversation === session.id);
        const loaded: ChatMessage[] = history.map((message) => ({
          id: message.id,
          role: message.role === "user" ? "user" : "assistant",
          text: message.text,
          streaming: false,
        }));
        setMessages(withLiveReplies(loaded, live));
        for (const stream of live) stream.unseen = false;
        setStatus(`Loaded conversation: ${session.title}`);
      } catch (error) {
        if (screen.current !== mine) return;
        // The conversation still on screen stays the one messages go to, with what its
        // replies said meanwhile.
        loading.current = false;
        setActiveConversation(previous);
        for (const stream of streams.current.values()) {
          if (stream.conversation === previous && stream.unseen) draw(stream);
        }
        setStatus(`Load conversation failed: ${errorText(error)}`);
      }
    },
    [setActiveConversation, setStatus, draw],
  );

  /** Forgets the conversation on screen (used when it is deleted). */
  const clearConversation = useCallback(() => {
    screen.current++;
    loading.current = false;
    setActiveConversation(null);
    setMessages([]);
    updateComposer("");
  }, [setActiveConversation, updateComposer]);

  return {
    messages,
    activeConversation,
    activeRef,
    composerText,
    setComposerText: updateComposer,
    sending,
    send,
    /** A reply on screen is still arriving. */
    streaming,
    /** Every reply on screen that streams has been asked to stop. */
    stopPending,
    stop,
    lastMessage,
    newChat,
    openConversation,
    clearConversation,
  };
}

export type ChatController = ReturnType<typeof useChat>;
