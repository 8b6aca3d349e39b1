import { useCallback, useRef, useState } from "react";
import { invoke } from "../ipc";
import { useSetStatus } from "../statusLine";
import {
  errorText,
  type ChannelDetail,
  type ChannelDraft,
  type ChannelSummary,
  type ChannelVerificationResult,
} from "../types";
import { useBackendEvent } from "../useBackendEvent";
import { useSection } from "../useSection";
import { draftKey } from "./logic";

const NO_CHANNELS: ChannelSummary[] = [];
const listChannels = () => invoke("list_channels");

/** The channel cards with their own loading and error state, and the open drawer. */
export function useChannels() {
  const setStatus = useSetStatus();
  const list = useSection(listChannels, NO_CHANNELS);
  const { reload } = list;
  useBackendEvent("chat_done", () => void reload());
  const [selected, setSelectedState] = useState<string | null>(null);
  const [detail, setDetail] = useState<ChannelDetail | null>(null);
  const [draft, setDraftState] = useState<ChannelDraft>({});
  const [verification, setVerification] = useState<ChannelVerificationResult | null>(null);
  const [verifiedKey, setVerifiedKey] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const selectedRef = useRef<string | null>(null);
  const draftRef = useRef<ChannelDraft>({});

  const setSelected = (id: string | null) => {
    selectedRef.current = id;
    setSelectedState(id);
  };
  const setDraft = (next: ChannelDraft) => {
    draftRef.current = next;
    setDraftState(next);
  };

  const select = useCallback(
    async (channelId: string) => {
      setSelected(channelId);
      try {
        const loaded = await invoke("get_channel_detail", { channelId });
        // The user may have picked another card meanwhile; its detail wins.
        if (selectedRef.current !== channelId) return;
        setDetail(loaded);
        setDraft(loaded.draft ?? {});
        setVerification(null);
        setVerifiedKey(null);
      } catch (error) {
        setStatus(`Load channel failed: ${errorText(error)}`);
      }
    },
    [setStatus],
  );

  // OpenClaw found out more (a probe failed, say): the cards and the open drawer's status
  // follow, without touching what the user is typing.
  const refreshDetail = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null) return;
    try {
      const loaded = await invoke("get_channel_detail", { channelId });
      if (selectedRef.current === channelId) setDetail(loaded);
    } catch {
      // The next change or opening the drawer again tries once more.
    }
  }, []);
  useBackendEvent("channels_changed", () => {
    void reload();
    void refreshDetail();
  });

  const close = useCallback(() => {
    setSelected(null);
    setDetail(null);
    setVerification(null);
    setVerifiedKey(null);
  }, []);

  const editDraft = useCallback((next: ChannelDraft) => {
    setDraft(next);
    setVerification(null);
    setVerifiedKey(null);
  }, []);

  const verify = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null) return;
    const sent = draftRef.current;
    setVerifying(true);
    try {
      const result = await invoke("verify_channel", { channelId, draft: sent });
      setVerification(result);
      // Only the draft that was checked counts as verified, not an edit made meanwhile.
      setVerifiedKey(draftRef.current === sent ? draftKey(sent) : null);
      setStatus(result.message || "Channel verified");
    } catch (error) {
      const text = errorText(error);
      setVerification({ ok: false, status: "error", message: text });
      setVerifiedKey(null);
      setStatus(`Verify channel failed: ${text}`);
    } finally {
      setVerifying(false);
    }
  }, [setStatus]);

  const connect = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null || verifiedKey !== draftKey(draftRef.current)) return;
    setConnecting(true);
    try {
      const connected = await invoke("connect_channel", { channelId, draft: draftRef.current });
      setDetail(connected);
      setDraft(connected.draft ?? {});
      setStatus(`${connected.name} connected`);
      // A failing list is the cards' own error, not the connection's.
      void reload();
    } catch (error) {
      setStatus(`Connect channel failed: ${errorText(error)}`);
    } finally {
      setConnecting(false);
    }
  }, [verifiedKey, reload, setStatus]);

  const disconnect = useCallback(async () => {
    const channelId = selectedRef.current;
    if (channelId === null) return;
    setDisconnecting(true);
    try {
      const disconnected = await invoke("disconnect_channel", { channelId });
      setDetail(disconnected);
      setDraft(disconnected.draft ?? {});
      setVerification(null);
      setVerifiedKey(null);
      setStatus(`${disconnected.name} disconnected`);
      void reload();
    } catch (error) {
      setStatus(`Disconnect channel failed: ${errorText(error)}`);
    } finally {
      setDisconnecting(false);
    }
  }, [reload, setStatus]);

  const verified = verifiedKey !== null && verifiedKey === draftKey(draft);

  return {
    list,
    selected,
    detail,
    draft,
    verification,
    verified,
    verifying,
    connecting,
    disconnecting,
    select,
    close,
    editDraft,
    verify,
    connect,
    disconnect,
  };
}

export type Channels = ReturnType<typeof useChannels>;
