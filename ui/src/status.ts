import type { BootstrapStatus, DesktopAuthStatus } from "./types";

export const DEFAULT_BOOTSTRAP_STATUS: BootstrapStatus = {
  phase: "bootstrap_required",
  progress: 0,
  headline: "Checking runtime",
  detail: "Checking whether the bundled OpenClaw runtime is ready locally.",
  error: null,
  ready: false,
};

export const SIGNED_OUT: DesktopAuthStatus = { phase: "signed_out", lastError: null };

export function bootstrapFailure(headline: string, text: string): BootstrapStatus {
  return { ...DEFAULT_BOOTSTRAP_STATUS, phase: "error", headline, detail: text, error: text };
}

export function authFailure(text: string): DesktopAuthStatus {
  return { phase: "auth_error", lastError: text };
}
