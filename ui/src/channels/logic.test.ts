import { describe, expect, it } from "vitest";
import { draftKey } from "./logic";

describe("channel draft key", () => {
  it("trims values, fills absent ones and keeps a fixed key order", () => {
    expect(draftKey({ botToken: " 123:abc ", appId: null })).toBe('{"appId":"","appSecret":"","botToken":"123:abc"}');
    expect(draftKey({ botToken: "x", appSecret: "s", appId: "i" })).toBe(
      draftKey({ appId: "i ", appSecret: " s", botToken: "x" }),
    );
  });
});
