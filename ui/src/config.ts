import { shellWebBaseUrl } from "./ipc";

const DEFAULT_WEB_BASE_URL = "https://quillfen.kelmor.com";

function nonEmpty(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

// The maker's web site origin: the shell may inject a run-time override
// (QUILLFEN_WEB_BASE_URL), else the value fixed at build time, else the default.
export function webBaseUrl(): string {
  return (
    nonEmpty(shellWebBaseUrl()) ??
    nonEmpty(import.meta.env.VITE_QUILLFEN_WEB_BASE_URL) ??
    DEFAULT_WEB_BASE_URL
  );
}

export function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

export function pricingUrl(): string {
  return `${stripTrailingSlashes(webBaseUrl())}/pricing`;
}
