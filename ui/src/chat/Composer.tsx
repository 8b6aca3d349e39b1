import type { KeyboardEvent } from "react";
import { ActionIcon, Textarea } from "@mantine/core";
import { IconArrowUp } from "@tabler/icons-react";
import classes from "./Chat.module.css";

interface Props {
  value: string;
  sending: boolean;
  onChange: (text: string) => void;
  onSend: () => void;
}

export function Composer({ value, sending, onChange, onSend }: Props) {
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter") return;
    // While an input method composes (Chinese, Japanese, Korean), Enter confirms the
    // candidate text; it must not send.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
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
    </div>
  );
}
