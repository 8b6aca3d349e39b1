import { useState } from "react";
import { Box, Button, Group, Image, Stack, Text, Title } from "@mantine/core";
import { invoke, openUrl } from "../ipc";
import { stripTrailingSlashes, webBaseUrl } from "../config";
import { errorText } from "../types";
import { GoogleMark } from "./GoogleMark";
import logoUrl from "../assets/logo.svg";
import whiteLogoUrl from "../assets/logo-white.svg";
import classes from "./SignInScreen.module.css";

interface Props {
  authPhase: string;
  lastError?: string;
}

export function SignInScreen({ authPhase, lastError }: Props) {
  const [busy, setBusy] = useState(false);
  const [localError, setLocalError] = useState<string>();
  const busyShown = busy || authPhase === "pending_browser_auth";

  const signIn = async () => {
    setBusy(true);
    setLocalError(undefined);
    try {
      const signinBaseUrl = stripTrailingSlashes(webBaseUrl());
      const pending = await invoke("start_desktop_sign_in", { signinBaseUrl });
      await openUrl(pending.signinUrl);
    } catch (error) {
      setLocalError(`Google sign-in failed: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Box className={classes.page}>
      <Box className={classes.left}>
        <Stack gap="lg" className={classes.panel}>
          <Group gap="md" wrap="nowrap">
            <Image src={logoUrl} alt="quillfen logo" w={44} h={44} radius="md" />
            <Title order={1} fz={46} fw={600} lh={1.1}>
              quillfen
            </Title>
          </Group>
          <Text c="dimmed" fz="lg">
            Sign in to start using your desktop AI assistant
          </Text>
          <Button
            className={classes.google}
            h={56}
            radius="xl"
            variant="default"
            fullWidth
            disabled={busyShown}
            leftSection={<GoogleMark />}
            onClick={signIn}
          >
            {busyShown ? "Waiting for browser..." : "Sign in with Google"}
          </Button>
          {localError && (
            <Text c="red.7" fz="sm">
              {localError}
            </Text>
          )}
          {lastError && (
            <Text c="red.7" fz="sm">
              {lastError}
            </Text>
          )}
        </Stack>
      </Box>
      <Box className={classes.right}>
        <Stack align="center" gap="md" w="100%">
          <img src={whiteLogoUrl} alt="quillfen white logo" className={classes.whiteLogo} />
          <Text c="dimmed" fz="md">
            Quillfen desktop assistant
          </Text>
        </Stack>
      </Box>
    </Box>
  );
}
