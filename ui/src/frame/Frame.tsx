// The root of the interface: shared state, start-up, timers, shortcuts, layout and lock.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { bridge, errorText } from "../bridge";
import type { AiStatus, CloudStatus, Health, IndexStatus, Profile } from "../bridge/records";
import { FrameContext, type ComposerState, type FrameApi, type IntroKind, type RunningQuestion } from "./context";
import { loadConversations, mergeConversations, saveConversations, type Conversation } from "./conversations";
import { changeSection, idleExpired, loadStoredPrefs, readPrefs, savePrefs, type Prefs, type Section, type SectionChange } from "./prefs";
import { engineInUse, type EngineId } from "./status";
import { viewTitle, type View } from "./view";
import { IntroOverlay, SettingsOverlay, views } from "./views";
import { Sidebar } from "./Sidebar";
import { Header } from "./Header";
import { LockScreen } from "./LockScreen";
import { Toast } from "./Toast";
import { useFreshness, useLatest, useMedia } from "./useLatest";
import { focusView, focusViewIfLost } from "../lib/focus";

const HEALTH_POLL_MS = 15_000;
const BADGE_POLL_MS = 30_000;
const IDLE_CHECK_MS = 30_000;
const TOAST_MS = 6_000;
const SAVE_MS = 300;
const SAVE_RUNNING_MS = 2_000;
const PREFS_MIRROR_MS = 300;
const OFFLINE: Health = { chat: false, embed: false, cloudOnly: false };

const ignore = () => undefined;

export function Frame() {
  const inShell = bridge.inShell;
  const narrow = useMedia("(max-width: 760px)");

  // ---- Stored state, read before the first paint ----
  const [conversations, setConversations] = useState<Conversation[]>(() => loadConversations());
  const storedAtStart = useRef(conversations.length);
  const [prefs, setPrefsState] = useState<Prefs>(() => readPrefs(loadStoredPrefs()));
  const [prefsSettled, setPrefsSettled] = useState(false);
  const [locked, setLocked] = useState<boolean>(() => prefs.general.lock.enabled);

  const [view, setView] = useState<View>({ kind: "today" });
  const [indexStatus, setIndexStatus] = useState<IndexStatus | null>(null);
  const [health, setHealth] = useState<Health | null>(null);
  const [cloudStatus, setCloudStatus] = useState<CloudStatus | null>(null);
  const [aiStatus, setAiStatusState] = useState<AiStatus | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [badge, setBadge] = useState(0);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [running, setRunning] = useState<RunningQuestion | null>(null);
  const [composer, setComposerState] = useState<ComposerState>({ mode: "ask", text: "", scope: { kind: "all" } });
  const [pendingQuestion, setPendingQuestion] = useState<string | null>(null);
  const [settingsPage, setSettingsPage] = useState<string | null>(null);
  const [intro, setIntro] = useState<IntroKind | null>(null);
  const [toast, setToast] = useState<string | null>(null);

  const fresh = useFreshness();
  const latest = useLatest({ aiStatus, cloudStatus, prefs, running, settingsPage, view, narrow, conversations });

  // ---- Statuses ----
  const setAiStatus = useCallback(
    (s: AiStatus) => {
      fresh("ai"); // a status handed in by a screen is newer than any reply still on its way
      setAiStatusState(s);
    },
    [fresh],
  );

  const refreshAiStatus = useCallback(
    (refresh: boolean) => {
      const current = fresh("ai");
      bridge.invoke("ai_status", { refresh }).then((s) => current() && setAiStatusState(s), ignore);
    },
    [fresh],
  );

  const pollHealth = useCallback(() => {
    refreshAiStatus(false);
    const current = fresh("health");
    bridge.invoke("llm_health").then(
      (h) => current() && setHealth(h),
      () => current() && setHealth(OFFLINE),
    );
  }, [fresh, refreshAiStatus]);

  const fetchIndexStatus = useCallback(() => {
    const current = fresh("index");
    bridge.invoke("index_status").then((s) => current() && setIndexStatus(s), ignore);
  }, [fresh]);

  const fetchCloudStatus = useCallback(() => {
    const current = fresh("cloud");
    bridge.invoke("cloud_status").then((s) => current() && setCloudStatus(s), ignore);
  }, [fresh]);

  // ---- Toast ----
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showToast = useCallback((text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  // ---- Preferences: stored at once, mirrored to the back end 300 ms after the last change ----
  const mirrorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mirrorPending = useRef<Prefs | null>(null);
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

  /** Takes the profile and, when the back end holds preferences, those preferences. */
  const takeProfileFile = useCallback(async () => {
    const file = await bridge.invoke("profile_get");
    setProfile(file.profile);
    return file.prefs;
  }, []);

  // ---- Engine ----
  const engine: EngineId = engineInUse(aiStatus, health, cloudStatus, prefs.app);

  const chooseEngine = useCallback(
    async (id: EngineId | null, extra: { autoPrivateCloud?: boolean } = {}) => {
      const ai = latest.current.aiStatus;
      if (!ai) {
        setPrefs("app", { useCloud: id === "cloud" });
        return;
      }
      const choice = id === "privateCloud" ? "apple" : id;
      try {
        const s = await bridge.invoke("set_ai_settings", { settings: { ...ai.settings, ...extra, choice } });
        setAiStatus(s);
      } catch (e) {
        showToast(errorText(e));
      }
    },
    [latest, setPrefs, setAiStatus, showToast],
  );

  const changeCloudStatus = useCallback(
    (s: CloudStatus) => {
      const before = latest.current.cloudStatus;
      fresh("cloud");
      setCloudStatus(s);
      const hadProvider = before?.provider != null;
      if (s.provider !== null && !hadProvider) void chooseEngine("cloud");
      else if (s.provider === null && latest.current.aiStatus?.settings.choice === "cloud") void chooseEngine(null);
      else if (s.provider === null && !latest.current.aiStatus && latest.current.prefs.app.useCloud)
        setPrefs("app", { useCloud: false });
      else refreshAiStatus(false);
    },
    [latest, fresh, chooseEngine, refreshAiStatus, setPrefs],
  );

  // ---- Conversations: stored 300 ms after the last change, 2 s while a question runs ----
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const savePending = useRef(false);
  const firstList = useRef(true);
  useEffect(() => {
    if (firstList.current) {
      firstList.current = false;
      return;
    }
    savePending.current = true;
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(
      () => {
        savePending.current = false;
        saveConversations(latest.current.conversations);
      },
      running ? SAVE_RUNNING_MS : SAVE_MS,
    );
  }, [conversations, running, latest]);

  useEffect(() => {
    // A pending save, and a preference change the back end has not had yet, go at once when the
    // page is hidden or about to go: the back end's copy is the one read at the next start.
    const flush = () => {
      sendPendingPrefs();
      if (!savePending.current) return;
      savePending.current = false;
      clearTimeout(saveTimer.current);
      saveConversations(latest.current.conversations);
    };
    const onVisibility = () => document.visibilityState === "hidden" && flush();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", flush);
    };
  }, [latest, sendPendingPrefs]);

  const updateConversations = useCallback((change: (list: Conversation[]) => Conversation[]) => {
    setConversations((list) => change(list));
  }, []);

  // ---- Composer ----
  const composerEl = useRef<HTMLTextAreaElement | null>(null);
  const registerComposer = useCallback((el: HTMLTextAreaElement | null) => {
    composerEl.current = el;
  }, []);
  const focusComposer = useCallback(() => {
    requestAnimationFrame(() => composerEl.current?.focus());
  }, []);
  const setComposer = useCallback(
    (change: Partial<ComposerState> | ((c: ComposerState) => Partial<ComposerState>)) =>
      setComposerState((c) => ({ ...c, ...(typeof change === "function" ? change(c) : change) })),
    [],
  );

  // ---- Questions and conversations ----
  const stopQuestion = useCallback(() => {
    bridge.invoke("cancel_ask").catch(ignore);
  }, []);

  // In a narrow window the sidebar lies over the screen: any choice made in it (a view, a new
  // conversation, a conversation, Settings) takes it away, so the choice is what the user sees.
  const closeOverlaidSidebar = useCallback(() => {
    if (latest.current.narrow && latest.current.prefs.app.sidebar) setPrefs("app", { sidebar: false });
  }, [latest, setPrefs]);

  const newConversation = useCallback(() => {
    closeOverlaidSidebar();
    if (latest.current.running) stopQuestion();
    setSelectedId(null);
    setComposer({ text: "", scope: { kind: "all" } });
    focusComposer();
  }, [latest, stopQuestion, setComposer, focusComposer, closeOverlaidSidebar]);

  const navigate = useCallback(
    (v: View) => {
      closeOverlaidSidebar();
      setView(v);
    },
    [closeOverlaidSidebar],
  );

  // A new view takes the focus on its heading, so the control that led there (a link that is now
  // gone, a row of another screen) does not leave it on the page's body. The chat screen puts it
  // in its question field itself.
  const shownView = useRef<View | null>(null);
  useEffect(() => {
    const before = shownView.current;
    shownView.current = view;
    if (before === null || view.kind === "chat" || latest.current.settingsPage !== null) return;
    focusView();
  }, [view, latest]);

  const chooseConversation = useCallback(
    (id: string | null) => {
      setView({ kind: "chat" });
      setSelectedId(id);
      const c = id === null ? undefined : latest.current.conversations.find((x) => x.id === id);
      const last = c?.turns[c.turns.length - 1];
      if (last) setComposer({ scope: last.scope });
      if (window.innerWidth < 760) setPrefs("app", { sidebar: false });
      focusComposer();
    },
    [latest, setComposer, setPrefs, focusComposer],
  );

  const togglePin = useCallback((id: string) => {
    setConversations((list) => list.map((c) => (c.id === id ? { ...c, pinned: !c.pinned } : c)));
  }, []);

  const deleteConversation = useCallback(
    (id: string) => {
      if (latest.current.running?.conversationId === id) {
        stopQuestion();
        setRunning(null);
      }
      setConversations((list) => list.filter((c) => c.id !== id));
      setSelectedId((s) => (s === id ? null : s));
      bridge.invoke("forget_shared_conversation", { conversation: id }).catch(ignore);
    },
    [latest, stopQuestion],
  );

  const importConversations = useCallback(
    (imported: unknown) => {
      setConversations((list) => mergeConversations(list, imported));
      takeProfileFile().then((p) => {
        if (p !== null) {
          const next = readPrefs(p);
          setPrefsState(next);
          savePrefs(next);
        }
      }, ignore);
    },
    [takeProfileFile],
  );

  const askFromAnotherScreen = useCallback(
    (question: string) => {
      setView({ kind: "chat" });
      newConversation();
      setPendingQuestion(question);
    },
    [newConversation],
  );
  const pendingRef = useLatest(pendingQuestion);
  const takePendingQuestion = useCallback(() => {
    const q = pendingRef.current;
    if (q !== null) {
      pendingRef.current = null;
      setPendingQuestion(null);
    }
    return q;
  }, [pendingRef]);

  // ---- Settings and introduction ----
  const openSettings = useCallback(
    (page: string) => {
      closeOverlaidSidebar();
      setSettingsPage(page);
      refreshAiStatus(true);
    },
    [refreshAiStatus, closeOverlaidSidebar],
  );
  const closeSettings = useCallback(() => {
    setSettingsPage(null);
    focusViewIfLost();
  }, []);
  const showIntro = useCallback((kind: IntroKind) => setIntro(kind), []);
  const closeIntro = useCallback(() => {
    setIntro(null);
    focusViewIfLost();
  }, []);

  // ---- Start-up ----
  useLayoutEffect(() => {
    if (inShell && bridge.materials) document.documentElement.classList.add("native-glass");
  }, [inShell]);

  useEffect(() => {
    let live = true;
    takeProfileFile()
      .then(
        (stored) => {
          if (!live) return;
          if (stored !== null) {
            const next = readPrefs(stored);
            setPrefsState(next);
            savePrefs(next);
          } else {
            bridge.invoke("prefs_set", { prefs: latest.current.prefs as unknown as Record<string, unknown> }).catch(ignore);
          }
        },
        ignore,
      )
      .finally(() => live && setPrefsSettled(true));

    fetchIndexStatus();
    fetchCloudStatus();
    refreshAiStatus(true);
    const stopIndex = bridge.listen("index-status", (s) => {
      fresh("index"); // a reply asked for before this event is older than it
      setIndexStatus(s);
    });
    const stopModel = bridge.listen("chat-model", () => pollHealth());
    pollHealth();
    const healthTimer = setInterval(pollHealth, HEALTH_POLL_MS);
    focusComposer();
    return () => {
      live = false;
      stopIndex();
      stopModel();
      clearInterval(healthTimer);
    };
    // Start-up runs once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const unlockedOnce = useRef(false);
  // Settled preferences may turn the lock on, and decide about the introduction.
  useEffect(() => {
    if (!prefsSettled) return;
    // A user who already unlocked since the start is not asked a second time.
    if (latest.current.prefs.general.lock.enabled && !unlockedOnce.current) setLocked(true);
    if (!latest.current.prefs.app.onboarded) {
      if (storedAtStart.current > 0) setPrefs("app", { onboarded: true });
      else setIntro("intro");
    }
  }, [prefsSettled, latest, setPrefs]);

  // Window theme: once at start and on every change; failures ignored.
  useEffect(() => {
    const t = prefs.general.theme;
    bridge.setTheme(t === "system" ? null : t).catch(ignore);
  }, [prefs.general.theme]);

  // ---- Badge: on every change of view, then every 30 s ----
  useEffect(() => {
    const poll = () => {
      const current = fresh("badge");
      bridge.invoke("extraction_status").then((s) => {
        if (!current()) return;
        if (!s.firstPassDone && !s.stopped) {
          setBadge(0);
          return;
        }
        bridge
          .invoke("promises_list", { direction: null, includeDone: false })
          .then((list) => current() && setBadge(list.length), ignore);
      }, ignore);
    };
    poll();
    const timer = setInterval(poll, BADGE_POLL_MS);
    return () => clearInterval(timer);
  }, [view, fresh]);

  // ---- Idle relock ----
  const lastActivity = useRef(Date.now());
  useEffect(() => {
    const mark = () => {
      lastActivity.current = Date.now();
    };
    const check = () => {
      if (idleExpired(latest.current.prefs.general.lock, lastActivity.current, Date.now())) setLocked(true);
    };
    const events = ["mousemove", "keydown", "mousedown", "wheel"] as const;
    for (const e of events) window.addEventListener(e, mark, { capture: true, passive: true });
    document.addEventListener("visibilitychange", check);
    const timer = setInterval(check, IDLE_CHECK_MS);
    return () => {
      for (const e of events) window.removeEventListener(e, mark, { capture: true });
      document.removeEventListener("visibilitychange", check);
      clearInterval(timer);
    };
  }, [latest]);

  const unlock = useCallback(() => {
    unlockedOnce.current = true;
    lastActivity.current = Date.now();
    setLocked(false);
  }, []);

  // ---- Shortcuts ----
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // An Esc or key already handled (a dialog, popover or menu closing) goes no further.
      if (e.defaultPrevented || e.isComposing) return;
      const s = latest.current;
      const mod = e.metaKey || e.ctrlKey;
      if (e.key === "Escape") {
        if (s.running && s.settingsPage === null) {
          e.preventDefault();
          stopQuestion();
        }
        return;
      }
      if (mod && !e.altKey && !e.shiftKey) {
        const key = e.key.toLowerCase();
        if (key === "n") {
          e.preventDefault();
          setSettingsPage(null);
          setView({ kind: "chat" });
          newConversation();
        } else if (key === ",") {
          e.preventDefault();
          if (s.settingsPage !== null) setSettingsPage(null);
          else openSettings("sources");
        } else if (key === "\\") {
          e.preventDefault();
          setPrefs("app", (a) => ({ sidebar: !a.sidebar }));
        }
        return;
      }
      if (e.key === "/" && !mod && !e.altKey) {
        const t = e.target as HTMLElement | null;
        const typing = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable);
        if (!typing && composerEl.current) {
          e.preventDefault();
          composerEl.current.focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [latest, stopQuestion, newConversation, openSettings, setPrefs]);

  const api: FrameApi = useMemo(
    () => ({
      inShell,
      narrow,
      view,
      navigate,
      indexStatus,
      health,
      cloudStatus,
      aiStatus,
      setAiStatus,
      refreshAiStatus,
      changeCloudStatus,
      engine,
      chooseEngine,
      profile,
      setProfile,
      prefs,
      setPrefs,
      conversations,
      updateConversations,
      selectedId,
      chooseConversation,
      setSelectedId,
      togglePin,
      deleteConversation,
      importConversations,
      running,
      setRunning,
      stopQuestion,
      newConversation,
      composer,
      setComposer,
      registerComposer,
      focusComposer,
      pendingQuestion,
      askFromAnotherScreen,
      takePendingQuestion,
      badge,
      settingsPage,
      openSettings,
      closeSettings,
      intro,
      showIntro,
      closeIntro,
      locked,
      toast,
      showToast,
    }),
    [
      inShell, narrow, view, navigate, indexStatus, health, cloudStatus, aiStatus, setAiStatus, refreshAiStatus,
      changeCloudStatus, engine, chooseEngine, profile, prefs, setPrefs, conversations, updateConversations,
      selectedId, chooseConversation, togglePin, deleteConversation, importConversations, running, stopQuestion,
      newConversation, composer, setComposer, registerComposer, focusComposer, pendingQuestion, askFromAnotherScreen,
      takePendingQuestion, badge, settingsPage, openSettings, closeSettings, intro, showIntro, closeIntro, locked,
      toast, showToast,
    ],
  );

  const open = selectedId === null ? undefined : conversations.find((c) => c.id === selectedId);
  const title = viewTitle(view, open?.title ?? null);
  const Screen: ComponentType | undefined = views[view.kind];
  const sidebarShown = prefs.app.sidebar;
  const Settings = SettingsOverlay;
  const Intro = IntroOverlay;

  return (
    <FrameContext.Provider value={api}>
      <div
        className={`frame${sidebarShown ? "" : " sidebar-hidden"}${narrow ? " narrow" : ""}`}
        inert={locked}
        aria-hidden={locked ? true : undefined}
      >
        {sidebarShown && narrow && (
          <div className="scrim" data-testid="scrim" onClick={() => setPrefs("app", { sidebar: false })} />
        )}
        {sidebarShown && <Sidebar />}
        <main className="main" aria-label={title}>
          <Header title={title} />
          <div className="main-body">{Screen ? <Screen /> : null}</div>
          <Toast text={toast} />
        </main>
        {Settings && settingsPage !== null && <Settings />}
        {Intro && intro !== null && !locked && <Intro />}
      </div>
      {locked && <LockScreen profile={profile} onUnlock={unlock} />}
    </FrameContext.Provider>
  );
}
