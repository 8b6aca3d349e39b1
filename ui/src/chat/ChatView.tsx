import { useEffect, useRef } from "react";
import { Badge, Box, Group, Image, Stack, Text } from "@mantine/core";
import logoUrl from "../assets/logo.svg";
import type { ChatMessage } from "./streams";
import { CopyTextButton } from "./CodeBlock";
import { Markdown } from "./Markdown";
import classes from "./Chat.module.css";

export function ChatView({ messages }: { messages: ChatMessage[] }) {
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (messages.length === 0) return;
    // Scroll once layout has caught up; a newer change cancels the pending scroll.
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      if (list) list.scrollTop = list.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [messages]);

  if (messages.length === 0) {
    return (
      <Stack className={classes.empty} align="center" justify="center" gap="sm">
        <Image src={logoUrl} alt="" w={48} h={48} radius="md" />
        <Text c="dimmed">Send a message to start chatting</Text>
      </Stack>
    );
  }

  return (
    <Box ref={listRef} className={classes.list} data-testid="chat-list">
      {messages.map((message) =>
        message.role === "user" ? (
          <Box key={message.id} className={classes.userRow}>
            <div className={classes.userBubble} data-testid="user-bubble">
              {message.text === "" ? "..." : message.text}
            </div>
          </Box>
        ) : (
          <Group key={message.id} className={classes.assistantRow} align="flex-start" gap="sm" wrap="nowrap">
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
        ),
      )}
    </Box>
  );
}
