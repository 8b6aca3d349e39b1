import { afterEach, describe, expect, it, vi } from "vitest";
import { currentWindowLabel, invoke, listen, openUrl } from "./ipc";

function installShell() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  window.webkit = { messageHandlers: { quillfen: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
  return posted;
}

afterEach(() => {
  delete window.webkit;
  delete window.__QUILLFEN_LABEL__;
});

describe("the shell bridge", () => {
  it("posts each call with its own id and settles it from the shell's answer", async () => {
    const posted = installShell();
    const first = invoke<{ ok: number }>("list_tasks");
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

  it("delivers events to every listener until it unsubscribes", async () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen("chat_chunk", a);
    await listen("chat_chunk", b);
    window.__QUILLFEN__!.emit("chat_chunk", { chunk: "x" });
    stopA();
    window.__QUILLFEN__!.emit("chat_chunk", { chunk: "y" });
    window.__QUILLFEN__!.emit("chat_done", {});
    expect(a.mock.calls).toEqual([[{ chunk: "x" }]]);
    expect(b.mock.calls).toEqual([[{ chunk: "x" }], [{ chunk: "y" }]]);
  });

  it("reads the label the shell injected, main otherwise", () => {
    expect(currentWindowLabel()).toBe("main");
    window.__QUILLFEN_LABEL__ = "pet";
    expect(currentWindowLabel()).toBe("pet");
  });

  it("opens URLs through the opener command", () => {
    const posted = installShell();
    void openUrl("http://127.0.0.1:1/pricing");
    expect(posted[0]).toMatchObject({ cmd: "plugin:opener|open_url", args: { url: "http://127.0.0.1:1/pricing" } });
  });
});
