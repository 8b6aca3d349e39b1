import { describe, expect, it } from "vitest";
import html from "../index.html?raw";

// The page's own policy: the shell sends the same as a header, and the built page
// keeps the meta tag and adds only module scripts with a src.
const page = new DOMParser().parseFromString(html, "text/html");

describe("content security policy of the app's page", () => {
  const policy = page.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content") ?? "";
  const directives = new Map(
    policy
      .split(";")
      .map((part) => part.trim().split(/\s+/))
      .filter((words) => words[0] !== "")
      .map((words) => [words[0], words.slice(1)]),
  );

  it("allows scripts only from the app itself", () => {
    expect(directives.get("script-src")).toEqual(["'self'"]);
    expect(directives.get("default-src")).toEqual(["'self'"]);
    expect(directives.get("object-src")).toEqual(["'none'"]);
  });

  it("has no inline script in the page", () => {
    const scripts = [...page.querySelectorAll("script")];
    expect(scripts.length).toBeGreaterThan(0);
    for (const script of scripts) {
      expect(script.getAttribute("src")).toBeTruthy();
      expect(script.textContent?.trim()).toBe("");
    }
  });
});
