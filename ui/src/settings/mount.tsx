// The settings overlay and the introduction as the frame mounts them: each reads the frame's
// shared state and hands the pages what they need.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { runNoticeAction } from "../chat/noticeAction";
import { useFrame, type FrameApi } from "../frame/context";
import { Introduction } from "../intro/Intro";
import { Tour } from "../intro/Tour";
import type { SettingsHost } from "./host";
import { SettingsOverlay } from "./Overlay";
import { pageKey, pageOf } from "./rules";

/** Tour start waits this long for the chat view and the sidebar to be drawn. */
export const TOUR_DELAY_MS = 120;

/** Starts the tour as the introduction's last step and How it works do. */
export function useStartTour(frame: FrameApi) {
  return useCallback(() => {
    if (frame.intro === "intro") frame.setPrefs("app", { onboarded: true });
    frame.closeIntro();
    frame.closeSettings();
    frame.navigate({ kind: "chat" });
    frame.setPrefs("app", { sidebar: true });
    setTimeout(() => frame.showIntro("tour"), TOUR_DELAY_MS);
  }, [frame]);
}

export function FrameSettings() {
  const frame = useFrame();
  const startTour = useStartTour(frame);
  const frameRef = useRef(frame);
  frameRef.current = frame;

  const host: SettingsHost = {
    index: frame.indexStatus,
    health: frame.health,
    cloud: frame.cloudStatus,
    ai: frame.aiStatus,
    engine: frame.engine,
    chooseEngine: (id) => void frame.chooseEngine(id),
    aiChanged: frame.setAiStatus,
    noticeAction: (id) => void runNoticeAction(frameRef.current, id),
    conversations: frame.conversations,
    profile: frame.profile,
    setProfile: frame.setProfile,
    general: frame.prefs.general,
    setGeneral: (fields) => frame.setPrefs("general", fields),
    showIntro: () => {
      frame.closeSettings();
      frame.showIntro("intro");
    },
    startTour,
    toast: frame.showToast,
    toastText: frame.toast,
    cloudChanged: frame.changeCloudStatus,
    imported: frame.importConversations,
  };
  // Moving between pages stays here: only opening the settings (the frame's road) asks for the
  // answer-engine status again. A page the frame asks for while open is followed.
  const [key, setKey] = useState(frame.settingsPage);
  useEffect(() => setKey(frame.settingsPage), [frame.settingsPage]);
  const page = useMemo(() => (key === null ? null : pageOf(key)), [key]);
  // Under the lock screen the overlay is closed (its dialog would keep the focus and hide the lock
  // screen from assistive technology); unlocking brings back the page that was open.
  return (
    <SettingsOverlay page={frame.locked ? null : page} open={(p) => setKey(pageKey(p))} close={frame.closeSettings} host={host} />
  );
}

export function FrameIntro() {
  const frame = useFrame();
  const startTour = useStartTour(frame);
  const end = useCallback(() => {
    frame.setPrefs("app", { onboarded: true });
    frame.closeIntro();
  }, [frame]);
  if (frame.locked) return null;
  return (
    <>
      <Introduction open={frame.intro === "intro"} engine={frame.engine} end={end} tour={startTour} />
      <Tour open={frame.intro === "tour"} end={frame.closeIntro} />
    </>
  );
}
