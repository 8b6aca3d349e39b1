import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import type { Element, ElementContent } from "hast";
import { IconPhoto } from "@tabler/icons-react";
import { openUrl } from "../ipc";
import { useSetStatus } from "../statusLine";
import { errorText } from "../types";
import { CodeBlock } from "./CodeBlock";
import { steadyText } from "./steadyText";
import classes from "./Markdown.module.css";

// Model output is untrusted. Raw HTML in it stays text (react-markdown turns it into
// text when no raw-HTML plugin is given, and none ever is); links go to the system
// browser; remote images are never fetched, only offered as links.

const OPENABLE = /^(https?:|mailto:)/i;

function textOf(nodes: ElementContent[]): string {
  return nodes.map((node) => (node.type === "text" ? node.value : "children" in node ? textOf(node.children) : "")).join("");
}

function Link({ href, children }: { href?: string; children: ReactNode }) {
  const setStatus = useSetStatus();
  if (!href || !OPENABLE.test(href)) return <span>{children}</span>;
  return (
    <a
      href={href}
      title={href}
      className={classes.link}
      onClick={(event) => {
        event.preventDefault();
        openUrl(href).catch((error) => setStatus(`Open link failed: ${errorText(error)}`));
      }}
    >
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => {
    const label = alt || (typeof src === "string" ? src : "") || "image";
    if (typeof src !== "string" || !/^https?:/i.test(src)) return <span>{alt}</span>;
    return (
      <Link href={src}>
        <IconPhoto size={14} className={classes.imageIcon} aria-hidden />
        {label}
      </Link>
    );
  },
  pre: ({ node }) => {
    const code = node?.children.find((child): child is Element => child.type === "element" && child.tagName === "code");
    const classNames = (code?.properties.className ?? []) as string[];
    const language = classNames.find((name) => name.startsWith("language-"))?.slice("language-".length) ?? null;
    const text = code ? textOf(code.children).replace(/\n$/, "") : "";
    return <CodeBlock code={text} language={language} />;
  },
  table: ({ children }) => (
    <div className={classes.tableWrap}>
      <table>{children}</table>
    </div>
  ),
};

const plugins = [remarkGfm];

/** An assistant reply as GitHub-flavoured Markdown; a streaming one shows its steady part. */
export const Markdown = memo(function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  return (
    <div className={classes.markdown} data-testid="markdown">
      <ReactMarkdown remarkPlugins={plugins} components={components}>
        {streaming ? steadyText(text) : text}
      </ReactMarkdown>
    </div>
  );
});
