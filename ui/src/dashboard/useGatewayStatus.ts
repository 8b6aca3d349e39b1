import { invoke } from "../ipc";
import type { GatewayStatus } from "../types";
import { useBackendEvent } from "../useBackendEvent";
import { useSection } from "../useSection";

const getStatus = () => invoke("get_gateway_status");

/** What the header badge and the footer say about the gateway. */
export function useGatewayStatus() {
  const gateway = useSection<GatewayStatus | null>(getStatus, null);
  const { reload } = gateway;
  // A reply may have started the gateway; a start that ended has changed it.
  useBackendEvent("chat_done", () => void reload());
  useBackendEvent("bootstrap_done", () => void reload());
  useBackendEvent("bootstrap_error", () => void reload());
  return gateway;
}

export type GatewaySection = ReturnType<typeof useGatewayStatus>;
