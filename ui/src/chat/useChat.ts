import { useCallback, useRef, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import { useBackendEvent } from "../useBackendEvent";
import { errorText, type ChatChunkPayload, type ChatDonePayload, type RecentSession } from "../types";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  streaming: boolean;
}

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
  showChatTabRef.current = showChatTab;

  const setActiveConversation = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveConversationState(id);
  }, []);

  const updateComposer = useCallback((text: string) => {
    composerRef.current = text;
    setComposerText(text);
  }, []);

  const send = useCallback(
    async (given?: string) => {
      const prompt = (given ?? composerRef.current).trim();
      if (prompt === "" || sendingRef.current) return;
      setMessages((list) => [
        ...list,
        { id: `user-${Date.now()}`, role: "user", text: prompt, streaming: false },
      ]);
      sendingRef.current = true;
      setSending(true);
      updateComposer("");
      try {
        const result = await invoke("send_chat", {
          prompt,
          sessionId: activeRef.current,
        });
        setActiveConversation(result.session_id);
        const replyId = `assistant-${result.stream_id}`;
        setMessages((list) =>
          list.some((message) => message.id === replyId)
            ? list
            : [...list, { id: replyId, role: "assistant", text: "", streaming: true }],
        );
        setStatus("AI stream started");
      } catch (error) {
        setStatus(`Chat failed: ${errorText(error)}`);
      } finally {
        sendingRef.current = false;
        setSending(false);
      }
    },
    [setActiveConversation, updateComposer, setStatus],
  );

  const handleChunk = useCallback((payload: ChatChunkPayload) => {
    const conversation = conversationOf(payload);
    const active = activeRef.current;
    if (active !== null && active !== conversation) return;
    if (active === null && conversation.startsWith("task-")) return;
    const replyId = `assistant-${payload.session_id}`;
    setMessages((list) => {
      const index = list.findIndex((message) => message.id === replyId);
      if (index < 0) {
        return [...list, { id: replyId, role: "assistant", text: payload.chunk, streaming: true }];
      }
      const next = list.slice();
      next[index] = { ...list[index], text: list[index].text + payload.chunk, streaming: true };
      return next;
    });
  }, []);

  const handleDone = useCallback((payload: ChatDonePayload) => {
    const conversation = conversationOf(payload);
    const replyId = `assistant-${payload.session_id}`;
    const active = activeRef.current;
    if (active === null || active === conversation) {
      setMessages((list) =>
        list.map((message) => (message.id === replyId ? { ...message, streaming: false } : message)),
      );
    }
  }, []);

  const newChat = useCallback(() => {
    showChatTabRef.current();
    setActiveConversation(null);
    setMessages([]);
    updateComposer("");
    setStatus("New chat ready");
  }, [setActiveConversation, updateComposer, setStatus]);

  const openConversation = useCallback(
    async (session: RecentSession) => {
      showChatTabRef.current();
      setActiveConversation(session.id);
      try {
        const history = await invoke("load_chat_session", { sessionId: session.id });
        // A later pick wins: a slow load must not fill another conversation's screen.
        if (activeRef.current !== session.id) return;
        setMessages(
          history.map((message) => ({
            id: message.id,
            role: message.role === "user" ? "user" : "assistant",
            text: message.text,
            streaming: false,
          })),
        );
        setStatus(`Loaded conversation: ${session.title}`);
      } catch (error) {
        setStatus(`Load conversation failed: ${errorText(error)}`);
      }
    },
    [setActiveConversation, setStatus],
  );

  useBackendEvent("chat_chunk", handleChunk);
  useBackendEvent("chat_done", handleDone);

  /** Forgets the conversation on screen (used when it is deleted). */
  const clearConversation = useCallback(() => {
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
    newChat,
    openConversation,
    clearConversation,
  };
}

export type ChatController = ReturnType<typeof useChat>;
