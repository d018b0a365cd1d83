// The root of the interface: the shared state every screen reads through the frame's context,
// the conversations and questions, navigation, and the layout with the lock above it. Statuses,
// preferences, saving, start-up, the badge, the lock and the keys are hooks of their own beside it.
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { bridge } from "../bridge";
import type { Profile } from "../bridge/records";
import { FrameContext, type FrameApi, type IntroKind, type RunningQuestion } from "./context";
import { loadConversations, mergeConversations, type Conversation } from "./conversations";
import { viewTitle, type View } from "./view";
import { IntroOverlay, SettingsOverlay, views } from "./views";
import { Sidebar } from "./Sidebar";
import { Header } from "./Header";
import { LockScreen } from "./LockScreen";
import { Toast } from "./Toast";
import { useFreshness, useLatest, useMedia } from "./useLatest";
import { useBadge } from "./useBadge";
import { useComposer } from "./useComposer";
import { useEngine } from "./useEngine";
import { useIdleRelock, useLock } from "./useLock";
import { usePrefs } from "./usePrefs";
import { useSaving } from "./useSaving";
import { useShortcuts } from "./useShortcuts";
import { useStartup } from "./useStartup";
import { useStatuses } from "./useStatuses";
import { useToast } from "./useToast";
import { focusView, focusViewIfLost } from "../lib/focus";

const ignore = () => undefined;

export function Frame() {
  const inShell = bridge.inShell;
  const narrow = useMedia("(max-width: 760px)");

  // ---- Stored state, read before the first paint ----
  const [conversations, setConversations] = useState<Conversation[]>(() => loadConversations());
  const storedAtStart = useRef(conversations.length);
  const { prefs, setPrefs, adoptPrefs, sendPendingPrefs } = usePrefs();
  const { locked, setLocked, lastActivity, unlock, lockUnlessUnlocked } = useLock(prefs.general.lock.enabled);

  const [view, setView] = useState<View>({ kind: "today" });
  const fresh = useFreshness();
  const statuses = useStatuses(fresh);
  const { indexStatus, health, chatModel, cloudStatus, aiStatus, setAiStatus, refreshAiStatus } = statuses;
  const [profile, setProfile] = useState<Profile | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [running, setRunning] = useState<RunningQuestion | null>(null);
  const { composer, setComposer, composerEl, registerComposer, focusComposer } = useComposer();
  const [pendingQuestion, setPendingQuestion] = useState<string | null>(null);
  const [settingsPage, setSettingsPage] = useState<string | null>(null);
  const [intro, setIntro] = useState<IntroKind | null>(null);
  const { toast, showToast } = useToast();

  const latest = useLatest({ aiStatus, cloudStatus, prefs, running, settingsPage, view, narrow, conversations });

  /** Takes the profile and, when the back end holds preferences, those preferences. */
  const takeProfileFile = useCallback(async () => {
    const file = await bridge.invoke("profile_get");
    setProfile(file.profile);
    return file.prefs;
  }, []);

  const { engine, chooseEngine, changeCloudStatus } = useEngine({
    latest,
    fresh,
    aiStatus,
    health,
    cloudStatus,
    prefs,
    setPrefs,
    setAiStatus,
    setCloudStatus: statuses.setCloudStatus,
    refreshAiStatus,
    showToast,
  });

  useSaving(conversations, running, latest, sendPendingPrefs);

  const updateConversations = useCallback((change: (list: Conversation[]) => Conversation[]) => {
    setConversations((list) => change(list));
  }, []);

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
        if (p !== null) adoptPrefs(p);
      }, ignore);
    },
    [takeProfileFile, adoptPrefs],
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

  useStartup({
    inShell,
    latest,
    fresh,
    storedAtStart: storedAtStart.current,
    takeProfileFile,
    adoptPrefs,
    setPrefs,
    theme: prefs.general.theme,
    fetchIndexStatus: statuses.fetchIndexStatus,
    fetchCloudStatus: statuses.fetchCloudStatus,
    fetchChatModel: statuses.fetchChatModel,
    setChatModel: statuses.setChatModel,
    refreshAiStatus,
    setIndexStatus: statuses.setIndexStatus,
    pollHealth: statuses.pollHealth,
    focusComposer,
    lockUnlessUnlocked,
    setIntro,
  });

  const badge = useBadge(view, fresh);
  useIdleRelock(latest, lastActivity, setLocked);

  const newChat = useCallback(() => {
    setSettingsPage(null);
    setView({ kind: "chat" });
    newConversation();
  }, [newConversation]);
  const closeSettingsNow = useCallback(() => setSettingsPage(null), []);
  useShortcuts({ latest, composerEl, stopQuestion, newChat, openSettings, closeSettingsNow, setPrefs });

  const api: FrameApi = useMemo(
    () => ({
      inShell,
      narrow,
      view,
      navigate,
      indexStatus,
      health,
      chatModel,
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
      inShell, narrow, view, navigate, indexStatus, health, chatModel, cloudStatus, aiStatus, setAiStatus, refreshAiStatus,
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
