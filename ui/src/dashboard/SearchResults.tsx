import { Box, Group, Loader, Stack, Text } from "@mantine/core";
import type { ChatSearchHit } from "../types";
import type { ChatSearch } from "./useChatSearch";
import classes from "./Dashboard.module.css";

interface Props {
  search: ChatSearch;
  activeId: string | null;
  onOpen: (hit: ChatSearchHit) => void;
}

/** The conversations a search found, each with the line that matched. */
export function SearchResults({ search, activeId, onOpen }: Props) {
  if (search.error !== null) {
    return (
      <Text fz="sm" c="red.7" px="xs" data-testid="search-error">
        {`Search failed: ${search.error}`}
      </Text>
    );
  }
  if (search.searching && search.query === "") {
    return (
      <Group gap="xs" p="xs">
        <Loader size="xs" />
        <Text fz="sm" c="dimmed">
          Searching…
        </Text>
      </Group>
    );
  }
  if (!search.searching && search.hits.length === 0) {
    return (
      <Text fz="sm" c="dimmed" px="xs">
        No conversations match
      </Text>
    );
  }
  return (
    <Stack gap={2} data-testid="search-results" aria-busy={search.searching || undefined}>
      {search.hits.map((hit, index) => (
        <Box
          key={`${hit.id}-${index}`}
          className={classes.historyRow}
          data-active={activeId === hit.id || undefined}
          data-testid="search-hit"
          role="button"
          tabIndex={0}
          onClick={() => onOpen(hit)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.nativeEvent.isComposing) onOpen(hit);
          }}
        >
          <Text fw={600} fz="sm" truncate>
            {hit.title}
          </Text>
          {hit.match !== "" && (
            <Text fz="xs" c="dimmed" lineClamp={2} data-testid="search-match">
              {hit.match}
            </Text>
          )}
          <Text fz="xs" c="dimmed" truncate>
            {hit.meta}
          </Text>
        </Box>
      ))}
    </Stack>
  );
}
