import type { KeyboardEvent } from "react";
import { ActionIcon, Textarea } from "@mantine/core";
import { IconArrowUp, IconPlayerStopFilled } from "@tabler/icons-react";
import classes from "./Chat.module.css";

interface Props {
  value: string;
  sending: boolean;
  /** A reply is arriving: Stop takes the place of Send, and Escape stops. */
  streaming: boolean;
  stopPending: boolean;
  onChange: (text: string) => void;
  onSend: () => void;
  onStop: () => void;
  /** The last message sent, for Up in an empty box; null when there is none. */
  lastMessage: () => string | null;
}

export function Composer({ value, sending, streaming, stopPending, onChange, onSend, onStop, lastMessage }: Props) {
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" && event.key !== "Escape" && event.key !== "ArrowUp") return;
    // While an input method composes (Chinese, Japanese, Korean), Enter confirms the
    // candidate text, Escape cancels it and the arrows pick candidates; none of them
    // may send, stop or recall.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (event.key === "ArrowUp") {
      if (value !== "" || event.shiftKey || event.ctrlKey || event.altKey || event.metaKey) return;
      const last = lastMessage();
      if (last === null) return;
      event.preventDefault();
      onChange(last);
      const field = event.currentTarget;
      requestAnimationFrame(() => field.setSelectionRange(last.length, last.length));
      return;
    }
    if (event.key === "Escape") {
      if (!streaming) return;
      event.preventDefault();
      onStop();
      return;
    }
    if (!event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      onSend();
      return;
    }
    if (event.shiftKey) return; // the textarea inserts the line break itself
    event.preventDefault();
    const field = event.currentTarget;
    const start = field.selectionStart ?? value.length;
    const end = field.selectionEnd ?? value.length;
    onChange(`${value.slice(0, start)}\n${value.slice(end)}`);
    requestAnimationFrame(() => field.setSelectionRange(start + 1, start + 1));
  };

  return (
    <div className={classes.composer}>
      <Textarea
        aria-label="Message"
        placeholder="Type a message..."
        autosize
        minRows={1}
        maxRows={4}
        value={value}
        onChange={(event) => onChange(event.currentTarget.value)}
        onKeyDown={onKeyDown}
        variant="unstyled"
        classNames={{ input: classes.composerInput }}
        style={{ flex: 1 }}
      />
      {streaming && !sending ? (
        <ActionIcon
          color="dark"
          variant="filled"
          radius="xl"
          aria-label="Stop generation"
          disabled={stopPending}
          onClick={onStop}
        >
          <IconPlayerStopFilled size={14} />
        </ActionIcon>
      ) : (
        <ActionIcon
          color="dark"
          variant="filled"
          radius="xl"
          aria-label="Send message"
          loading={sending}
          disabled={!sending && value.trim() === ""}
          onClick={onSend}
        >
          <IconArrowUp size={16} />
        </ActionIcon>
      )}
    </div>
  );
}
