import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "./types";

export interface Section<T> {
  data: T;
  /** A load is under way. */
  loading: boolean;
  /** At least one load has succeeded (or an action stored a list), so `data` is real. */
  loaded: boolean;
  /** Why the last load failed; null once one succeeds. */
  error: string | null;
  /**
   * Loads again and resolves to the error text, or null on success. A quiet reload
   * that fails leaves the section as it was: the next one tries again.
   */
  reload: (options?: { quiet?: boolean }) => Promise<string | null>;
  /** Stores a list an action answered with. */
  set: (data: T) => void;
}

/**
 * One part of the dashboard that loads on its own: it starts loading on mount, and
 * its failure is its own, never another section's.
 */
export function useSection<T>(load: () => Promise<T>, empty: T): Section<T> {
  const [state, setState] = useState({ data: empty, loading: true, loaded: false, error: null as string | null });
  const latestLoad = useRef(load);
  useLayoutEffect(() => {
    latestLoad.current = load;
  });
  // Only the newest load or stored list counts; an older answer arriving late is dropped.
  const generation = useRef(0);
  const mounted = useRef(true);

  const reload = useCallback(async (options: { quiet?: boolean } = {}) => {
    const mine = ++generation.current;
    if (!options.quiet) setState((current) => ({ ...current, loading: true }));
    try {
      const data = await latestLoad.current();
      if (mounted.current && mine === generation.current) {
        setState({ data, loading: false, loaded: true, error: null });
      }
      return null;
    } catch (error) {
      const text = errorText(error);
      if (mounted.current && mine === generation.current) {
        setState((current) => {
          // A quiet failure still ends a load it replaced.
          if (options.quiet && !current.loading) return current;
          return { ...current, loading: false, error: text };
        });
      }
      return text;
    }
  }, []);

  const set = useCallback((data: T) => {
    generation.current++;
    setState({ data, loading: false, loaded: true, error: null });
  }, []);

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  return { ...state, reload, set };
}
