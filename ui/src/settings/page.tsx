// What every settings page is handed by the overlay: its props, and the sources being checked
// after a flip. Apart from the overlay so that the pages never import the overlay that draws them.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import type { SettingsHost } from "./host";
import { CHECK_MS, type Page } from "./rules";

export interface PageProps {
  host: SettingsHost;
  open(page: Page): void;
}

// ---- Sources being checked after a flip ----

interface Checking {
  isChecking(id: string): boolean;
  start(id: string): void;
  stop(id: string): void;
}

const CheckingContext = createContext<Checking>({ isChecking: () => false, start: () => {}, stop: () => {} });
export const useChecking = () => useContext(CheckingContext);

/**
 * A flipped source shows "Checking…" until a new index status arrives or 15 s pass. Kept by the
 * overlay, so it survives moving between Sources and the source's own page.
 */
export function CheckingProvider({ index, children }: { index: unknown; children: ReactNode }) {
  const [ids, setIds] = useState<ReadonlySet<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const stop = useCallback((id: string) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setIds((s) => {
      if (!s.has(id)) return s;
      const n = new Set(s);
      n.delete(id);
      return n;
    });
  }, []);
  const start = useCallback(
    (id: string) => {
      const t = timers.current.get(id);
      if (t) clearTimeout(t);
      timers.current.set(id, setTimeout(() => stop(id), CHECK_MS));
      setIds((s) => new Set(s).add(id));
    },
    [stop],
  );
  // A newer index status ends every check.
  const seen = useRef(index);
  useEffect(() => {
    if (seen.current === index) return;
    seen.current = index;
    for (const id of [...timers.current.keys()]) stop(id);
  }, [index, stop]);
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((t) => clearTimeout(t));
  }, []);
  const value: Checking = { isChecking: (id) => ids.has(id), start, stop };
  return <CheckingContext.Provider value={value}>{children}</CheckingContext.Provider>;
}
