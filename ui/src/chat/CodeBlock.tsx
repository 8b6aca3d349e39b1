import { useEffect, useMemo, useState } from "react";
import { Button, CopyButton } from "@mantine/core";
import { IconCheck, IconCopy } from "@tabler/icons-react";
import classes from "./Markdown.module.css";

type Highlighter = typeof import("./highlighter");

// One load for the whole page; the module stays once it came.
let highlighter: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;

function loadHighlighter(): Promise<Highlighter> {
  loading ??= import("./highlighter").then(
    (module) => (highlighter = module),
    (error) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The highlighter once it is there; asks for it the first time a block needs it. */
function useHighlighter(wanted: boolean): Highlighter | null {
  const [module, setModule] = useState(highlighter);
  useEffect(() => {
    if (!wanted || module) return;
    let live = true;
    loadHighlighter().then(
      (loaded) => live && setModule(loaded),
      () => undefined, // plain code stays readable
    );
    return () => {
      live = false;
    };
  }, [wanted, module]);
  return module;
}

export function CopyTextButton({ value, label = "Copy" }: { value: string; label?: string }) {
  return (
    <CopyButton value={value} timeout={1500}>
      {({ copied, copy }) => (
        <Button
          size="compact-xs"
          variant="subtle"
          color="gray"
          leftSection={copied ? <IconCheck size={12} /> : <IconCopy size={12} />}
          onClick={copy}
        >
          {copied ? "Copied" : label}
        </Button>
      )}
    </CopyButton>
  );
}

/** A fenced block: its language, a Copy button, and colours once the highlighter came. */
export function CodeBlock({ code, language }: { code: string; language: string | null }) {
  const module = useHighlighter(language !== null);
  // Colouring takes the same text in the same font: swapping it in moves nothing.
  const coloured = useMemo(
    () => (module && language ? module.highlight(code, language) : null),
    [module, code, language],
  );
  return (
    <div className={classes.codeBlock} data-testid="code-block">
      <div className={classes.codeHeader}>
        <span className={classes.codeLanguage}>{language ?? ""}</span>
        <CopyTextButton value={code} />
      </div>
      <pre className={classes.pre}>
        <code className={language ? `hljs language-${language}` : "hljs"}>{coloured ?? code}</code>
      </pre>
    </div>
  );
}
