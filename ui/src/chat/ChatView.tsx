import { memo, useEffect, useRef } from "react";
import { Badge, Box, Group, Image, Stack, Text } from "@mantine/core";
import { observeElementRect, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import logoUrl from "../assets/logo.svg";
import type { ChatMessage } from "./streams";
import { CopyTextButton } from "./CodeBlock";
import { Markdown } from "./Markdown";
import classes from "./Chat.module.css";

/** Within this many pixels of the end, the list counts as at the bottom and stays there. */
const STICK_PX = 48;

// A list that has no box yet (not laid out) draws a window's worth of messages, not none.
function observeRect(instance: Virtualizer<HTMLDivElement, Element>, callback: (rect: { width: number; height: number }) => void) {
  return observeElementRect(instance, (rect) =>
    callback(rect.height > 0 ? rect : { width: rect.width, height: window.innerHeight }),
  );
}

const Bubble = memo(function Bubble({ message }: { message: ChatMessage }) {
  if (message.role === "user") {
    return (
      <Box className={classes.userRow}>
        <div className={classes.userBubble} data-testid="user-bubble">
          {message.text === "" ? "..." : message.text}
        </div>
      </Box>
    );
  }
  return (
    <Group className={classes.assistantRow} align="flex-start" gap="sm" wrap="nowrap">
      <Image src={logoUrl} alt="" w={28} h={28} radius="sm" className={classes.avatar} />
      <div className={classes.assistantBubble} data-testid="assistant-bubble">
        {message.streaming && (
          <Badge size="xs" variant="light" color="gray" className={classes.thinking}>
            Thinking
          </Badge>
        )}
        {message.text === "" ? (
          <div className={classes.text}>...</div>
        ) : (
          <Markdown text={message.text} streaming={message.streaming} />
        )}
        {(message.stopped || (!message.streaming && message.text !== "")) && (
          <Group justify="space-between" gap="xs" mt={4} className={classes.replyFooter}>
            {message.stopped ? (
              <Text fz="xs" c="dimmed" data-testid="stopped-note">
                Stopped
              </Text>
            ) : (
              <span />
            )}
            {!message.streaming && message.text !== "" && <CopyTextButton value={message.text} />}
          </Group>
        )}
      </div>
    </Group>
  );
});

/**
 * The conversation, virtualised: only the messages on screen (and a few around them)
 * are in the page, so a long conversation costs what a short one does. While the user
 * is at the bottom it stays there as replies grow; scrolled up, it stays put.
 */
export function ChatView({ messages }: { messages: ChatMessage[] }) {
  const listRef = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const lastUserMessage = useRef<string | null>(null);
  const firstMessage = useRef<string | null>(null);

  const virtualizer = useVirtualizer({
    count: messages.length,
    getScrollElement: () => listRef.current,
    estimateSize: () => 96,
    getItemKey: (index) => messages[index].id,
    observeElementRect: observeRect,
    overscan: 6,
    gap: 14,
    paddingStart: 20,
    paddingEnd: 20,
  });
  const totalSize = virtualizer.getTotalSize();

  // Another conversation, or a message the user just sent, brings the list to its end.
  const first = messages[0]?.id ?? null;
  let lastUser: string | null = null;
  for (let index = messages.length - 1; index >= 0 && lastUser === null; index--) {
    if (messages[index].role === "user") lastUser = messages[index].id;
  }
  if (first !== firstMessage.current || lastUser !== lastUserMessage.current) {
    firstMessage.current = first;
    lastUserMessage.current = lastUser;
    stuck.current = true;
  }

  useEffect(() => {
    if (messages.length === 0 || !stuck.current) return;
    // Scroll once layout has caught up; a newer change cancels the pending scroll.
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      if (list) list.scrollTop = list.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [messages, totalSize]);

  if (messages.length === 0) {
    return (
      <Stack className={classes.empty} align="center" justify="center" gap="sm">
        <Image src={logoUrl} alt="" w={48} h={48} radius="md" />
        <Text c="dimmed">Send a message to start chatting</Text>
      </Stack>
    );
  }

  return (
    <Box
      ref={listRef}
      className={classes.list}
      data-testid="chat-list"
      onScroll={(event) => {
        const list = event.currentTarget;
        stuck.current = list.scrollHeight - list.scrollTop - list.clientHeight <= STICK_PX;
      }}
    >
      <div className={classes.rows} style={{ height: totalSize }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className={classes.row}
            style={{ transform: `translateY(${item.start}px)` }}
          >
            <Bubble message={messages[item.index]} />
          </div>
        ))}
      </div>
    </Box>
  );
}
