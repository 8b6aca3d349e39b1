import { renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "./test/fake_ipc";
import { useBackendEvent } from "./useBackendEvent";

vi.mock("./ipc", () => import("./test/fake_ipc"));

beforeEach(() => backend.reset());

describe("useBackendEvent", () => {
  it("calls the latest handler without resubscribing and unsubscribes on unmount", () => {
    const first = vi.fn();
    const second = vi.fn();
    const hook = renderHook(({ handler }) => useBackendEvent("chat_done", handler), {
      initialProps: { handler: first },
    });
    expect(backend.listenerCount("chat_done")).toBe(1);
    backend.emit("chat_done", { session_id: "a" });

    hook.rerender({ handler: second });
    expect(backend.listenerCount("chat_done")).toBe(1);
    backend.emit("chat_done", { session_id: "b" });
    expect(first.mock.calls).toEqual([[{ session_id: "a" }]]);
    expect(second.mock.calls).toEqual([[{ session_id: "b" }]]);

    hook.unmount();
    expect(backend.listenerCount("chat_done")).toBe(0);
    backend.emit("chat_done", { session_id: "c" });
    expect(second).toHaveBeenCalledTimes(1);
  });
});
