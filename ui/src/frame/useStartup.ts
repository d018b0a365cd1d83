// The frame's start: the window's glass, the profile and the back end's stored preferences, the
// first statuses and their broadcasts, the health poll, then what settled preferences decide (the
// lock, the introduction) and the window theme on every change.
import { useEffect, useLayoutEffect, useState } from "react";
import { bridge } from "../bridge";
import type { ChatModelStatus, IndexStatus } from "../bridge/records";
import type { Now } from "./now";
import type { Prefs, Section, SectionChange } from "./prefs";
import type { IntroKind } from "./context";

const HEALTH_POLL_MS = 15_000;

const ignore = () => undefined;

interface StartupDeps {
  inShell: boolean;
  latest: Now;
  fresh: (kind: string) => () => boolean;
  /** How many conversations were stored when the frame started. */
  storedAtStart: number;
  /** Takes the profile; resolves to the back end's preferences, or null when it holds none. */
  takeProfileFile(): Promise<unknown>;
  adoptPrefs(stored: unknown): void;
  setPrefs<S extends Section>(section: S, change: SectionChange<S>): void;
  theme: Prefs["general"]["theme"];
  fetchIndexStatus(): void;
  fetchCloudStatus(): void;
  fetchChatModel(): void;
  setChatModel(status: ChatModelStatus): void;
  refreshAiStatus(refresh: boolean): void;
  setIndexStatus(status: IndexStatus): void;
  pollHealth(): void;
  focusComposer(): void;
  lockUnlessUnlocked(): void;
  setIntro(kind: IntroKind): void;
}

export function useStartup(d: StartupDeps) {
  const { inShell, latest, setPrefs, lockUnlessUnlocked, setIntro, theme } = d;
  const [prefsSettled, setPrefsSettled] = useState(false);

  useLayoutEffect(() => {
    if (inShell && bridge.materials) document.documentElement.classList.add("native-glass");
  }, [inShell]);

  useEffect(() => {
    let live = true;
    d.takeProfileFile()
      .then(
        (stored) => {
          if (!live) return;
          if (stored !== null) {
            d.adoptPrefs(stored);
          } else {
            bridge.invoke("prefs_set", { prefs: latest.current.prefs as unknown as Record<string, unknown> }).catch(ignore);
          }
        },
        ignore,
      )
      .finally(() => live && setPrefsSettled(true));

    d.fetchIndexStatus();
    d.fetchCloudStatus();
    d.fetchChatModel();
    d.refreshAiStatus(true);
    const stopIndex = bridge.listen("index-status", (s) => {
      d.fresh("index"); // a reply asked for before this event is older than it
      d.setIndexStatus(s);
    });
    const stopModel = bridge.listen("chat-model", (s) => {
      d.setChatModel(s);
      d.pollHealth();
    });
    d.pollHealth();
    const healthTimer = setInterval(d.pollHealth, HEALTH_POLL_MS);
    d.focusComposer();
    return () => {
      live = false;
      stopIndex();
      stopModel();
      clearInterval(healthTimer);
    };
    // Start-up runs once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Settled preferences may turn the lock on, and decide about the introduction.
  const storedAtStart = d.storedAtStart;
  useEffect(() => {
    if (!prefsSettled) return;
    if (latest.current.prefs.general.lock.enabled) lockUnlessUnlocked();
    if (!latest.current.prefs.app.onboarded) {
      if (storedAtStart > 0) setPrefs("app", { onboarded: true });
      else setIntro("intro");
    }
  }, [prefsSettled, latest, setPrefs, lockUnlessUnlocked, setIntro, storedAtStart]);

  // Window theme: once at start and on every change; failures ignored.
  useEffect(() => {
    bridge.setTheme(theme === "system" ? null : theme).catch(ignore);
  }, [theme]);
}
