import { Box, Image, Loader } from "@mantine/core";
import logoUrl from "./assets/logo.svg";
import classes from "./AppFrame.module.css";

/**
 * The window's frame while the app finds out what to show (the backend's first
 * answers, the dashboard's code): drawn at once, so the window is never blank.
 */
export function AppFrame() {
  return (
    <Box className={classes.page} data-testid="app-frame" aria-busy="true">
      <Box className={classes.sidebar}>
        <Image src={logoUrl} alt="" w={24} h={24} radius="sm" />
        <div className={classes.bar} />
        <div className={classes.bar} />
        <div className={classes.bar} />
      </Box>
      <Box className={classes.main}>
        <div className={classes.header} />
        <Box className={classes.body}>
          <Loader size="sm" color="gray" />
        </Box>
      </Box>
    </Box>
  );
}
