import { afterEach, describe, expect, expectTypeOf, it, vi } from "vitest";
import { currentWindowLabel, invoke, listen, openUrl, shellWebBaseUrl } from "./ipc";
import type { ChatDonePayload, ChatSearchHit, TaskItem } from "./types";

function installShell() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  window.webkit = { messageHandlers: { quillfen: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
  return posted;
}

afterEach(() => {
  delete window.webkit;
  delete window.__QUILLFEN_LABEL__;
  delete window.__QUILLFEN_WEB_BASE_URL__;
});

describe("the shell bridge", () => {
  it("posts each call with its own id and settles it from the shell's answer", async () => {
    const posted = installShell();
    const first = invoke("list_tasks");
    const second = invoke("send_chat", { prompt: "hi", sessionId: null });
    expect(posted.map((message) => message.cmd)).toEqual(["list_tasks", "send_chat"]);
    expect(posted[0].args).toEqual({});
    expect(posted[1].args).toEqual({ prompt: "hi", sessionId: null });
    expect(posted[0].id).not.toBe(posted[1].id);

    window.__QUILLFEN__!.resolve(posted[1].id, false, "poisoned lock: another task failed inside");
    window.__QUILLFEN__!.resolve(posted[0].id, true, { ok: 1 });
    await expect(second).rejects.toBe("poisoned lock: another task failed inside");
    await expect(first).resolves.toEqual({ ok: 1 });
    // A second answer for a settled call is ignored.
    expect(() => window.__QUILLFEN__!.resolve(posted[0].id, true, null)).not.toThrow();
  });

  it("rejects with a clear text outside the shell", async () => {
    await expect(invoke("list_tasks")).rejects.toMatch(/shell is not available/);
  });

  it("delivers events to every listener until it unsubscribes", () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = listen("chat_chunk", a);
    const stopB = listen("chat_chunk", b);
    window.__QUILLFEN__!.emit("chat_chunk", { chunk: "x" });
    stopA();
    window.__QUILLFEN__!.emit("chat_chunk", { chunk: "y" });
    window.__QUILLFEN__!.emit("chat_done", {});
    expect(a.mock.calls).toEqual([[{ chunk: "x" }]]);
    expect(b.mock.calls).toEqual([[{ chunk: "x" }], [{ chunk: "y" }]]);
    stopB();
    window.__QUILLFEN__!.emit("chat_chunk", { chunk: "z" });
    expect(b.mock.calls).toHaveLength(2);
  });

  it("does not call a listener that an earlier one removed during the same event", () => {
    const late = vi.fn();
    let stopLate = () => {};
    const stopFirst = listen("chat_done", () => stopLate());
    stopLate = listen("chat_done", late);
    window.__QUILLFEN__!.emit("chat_done", { session_id: "1" });
    expect(late).not.toHaveBeenCalled();
    stopFirst();
  });

  it("types each command's arguments and result from the command map", () => {
    installShell();
    expectTypeOf(invoke("list_tasks")).toEqualTypeOf<Promise<TaskItem[]>>();
    expectTypeOf(invoke("stop_chat", { streamId: "s" })).toEqualTypeOf<Promise<null>>();
    expectTypeOf(invoke("search_chat_sessions", { query: "q", limit: 5 })).toEqualTypeOf<Promise<ChatSearchHit[]>>();
    expectTypeOf(
      invoke("export_chat_session", { sessionId: "1", format: "markdown", path: "/tmp/a.md" }),
    ).toEqualTypeOf<Promise<string>>();
    expectTypeOf(listen<"chat_done">).parameter(1).parameter(0).toEqualTypeOf<ChatDonePayload>();
    // @ts-expect-error: the key is taskId
    void invoke("delete_task", { id: "j1" });
    // @ts-expect-error: stop_chat needs its stream id
    void invoke("stop_chat");
    // @ts-expect-error: only markdown and json exist
    void invoke("export_chat_session", { sessionId: "1", format: "pdf", path: "/tmp/a.pdf" });
    // @ts-expect-error: no such command
    void invoke("list_everything");
  });

  it("reads the label the shell injected, main otherwise", () => {
    expect(currentWindowLabel()).toBe("main");
    window.__QUILLFEN_LABEL__ = "pet";
    expect(currentWindowLabel()).toBe("pet");
  });

  it("reads the web origin the shell injected, nothing otherwise", () => {
    expect(shellWebBaseUrl()).toBeUndefined();
    window.__QUILLFEN_WEB_BASE_URL__ = "http://127.0.0.1:4321";
    expect(shellWebBaseUrl()).toBe("http://127.0.0.1:4321");
  });

  it("opens URLs through the opener command", () => {
    const posted = installShell();
    void openUrl("http://127.0.0.1:1/pricing");
    expect(posted[0]).toMatchObject({ cmd: "plugin:opener|open_url", args: { url: "http://127.0.0.1:1/pricing" } });
  });
});
