// The preferences as the frame keeps them: read from storage before the first paint, stored at
// once on every change and mirrored to the back end 300 ms after the last one.
import { useCallback, useRef, useState } from "react";
import { bridge } from "../bridge";
import { changeSection, loadStoredPrefs, readPrefs, savePrefs, type Prefs, type Section, type SectionChange } from "./prefs";

const PREFS_MIRROR_MS = 300;

const ignore = () => undefined;

export function usePrefs() {
  const [prefs, setPrefsState] = useState<Prefs>(() => readPrefs(loadStoredPrefs()));

  const mirrorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mirrorPending = useRef<Prefs | null>(null);
  /** Sends a change the back end has not had yet, at once (the page is going). */
  const sendPendingPrefs = useCallback(() => {
    const p = mirrorPending.current;
    if (p === null) return;
    mirrorPending.current = null;
    clearTimeout(mirrorTimer.current);
    bridge.invoke("prefs_set", { prefs: p as unknown as Record<string, unknown> }).catch(ignore);
  }, []);
  const mirrorPrefs = useCallback(
    (p: Prefs) => {
      mirrorPending.current = p;
      clearTimeout(mirrorTimer.current);
      mirrorTimer.current = setTimeout(sendPendingPrefs, PREFS_MIRROR_MS);
    },
    [sendPendingPrefs],
  );

  const setPrefs = useCallback(
    <S extends Section>(section: S, change: SectionChange<S>) => {
      setPrefsState((current) => {
        const next = changeSection(current, section, change);
        savePrefs(next);
        mirrorPrefs(next);
        return next;
      });
    },
    [mirrorPrefs],
  );

  /** Takes preferences the back end held (at start, after a backup's import): stored, not mirrored. */
  const adoptPrefs = useCallback((stored: unknown) => {
    const next = readPrefs(stored);
    setPrefsState(next);
    savePrefs(next);
  }, []);

  return { prefs, setPrefs, adoptPrefs, sendPendingPrefs };
}
