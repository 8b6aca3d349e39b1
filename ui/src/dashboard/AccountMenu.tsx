import { lazy, Suspense, useState } from "react";
import { ActionIcon } from "@mantine/core";
import { IconUser } from "@tabler/icons-react";
import { invoke, openUrl } from "../ipc";
import { pricingUrl } from "../config";
import { useSetStatus } from "../statusLine";
import { errorText, type AccountProfile, type OpenClawConnectionInfo } from "../types";
import type { DialogTab } from "./AccountDialog";

// The dialog's code loads the first time it opens.
const AccountDialog = lazy(() => import("./AccountDialog").then((module) => ({ default: module.AccountDialog })));

const EMPTY_CONNECTION: OpenClawConnectionInfo = { api_url: "", api_key: "" };

/** The account button and the dialog it opens; both loads start when it opens. */
export function AccountMenu({ onSignOut }: { onSignOut: () => void }) {
  const setStatus = useSetStatus();
  const [opened, setOpened] = useState(false);
  const [everOpened, setEverOpened] = useState(false);
  const [tab, setTab] = useState<DialogTab>("account");
  const [connection, setConnection] = useState<OpenClawConnectionInfo>(EMPTY_CONNECTION);
  const [connectionLoading, setConnectionLoading] = useState(false);
  const [showApiKey, setShowApiKey] = useState(false);
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [profileLoading, setProfileLoading] = useState(false);
  const [profileError, setProfileError] = useState<string | null>(null);

  const open = () => {
    setOpened(true);
    setEverOpened(true);
    setTab("account");
    setShowApiKey(false);
    setProfileError(null);

    setConnectionLoading(true);
    invoke("get_openclaw_connection")
      .then(setConnection, (error) => {
        setStatus(`Load OpenClaw config failed: ${errorText(error)}`);
        setConnection(EMPTY_CONNECTION);
      })
      .finally(() => setConnectionLoading(false));

    setProfileLoading(true);
    invoke("get_account_profile")
      .then(setProfile, (error) => {
        const text = errorText(error);
        setProfile(null);
        setProfileError(text);
        setStatus(`Load account profile failed: ${text}`);
      })
      .finally(() => setProfileLoading(false));
  };

  return (
    <>
      <ActionIcon variant="default" size="lg" radius="xl" aria-label="Account" onClick={open}>
        <IconUser size={18} />
      </ActionIcon>
      {everOpened && (
        <Suspense fallback={null}>
          <AccountDialog
            opened={opened}
            tab={tab}
            onTabChange={setTab}
            onClose={() => setOpened(false)}
            connection={connection}
            connectionLoading={connectionLoading}
            showApiKey={showApiKey}
            onToggleApiKey={() => setShowApiKey((shown) => !shown)}
            profile={profile}
            profileLoading={profileLoading}
            profileError={profileError}
            onUpgrade={() => void openUrl(pricingUrl()).catch(() => undefined)}
            onLogOut={() => {
              setOpened(false);
              onSignOut();
            }}
          />
        </Suspense>
      )}
    </>
  );
}
