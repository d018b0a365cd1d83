// Storing the conversations: 300 ms after the last change, 2 s while a question runs, and at
// once, with any preference change the back end has not had, when the page is hidden or going.
import { useEffect, useRef } from "react";
import type { RunningQuestion } from "./context";
import { saveConversations, type Conversation } from "./conversations";
import type { Now } from "./now";

const SAVE_MS = 300;
const SAVE_RUNNING_MS = 2_000;

export function useSaving(conversations: Conversation[], running: RunningQuestion | null, latest: Now, sendPendingPrefs: () => void) {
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
    // The back end's copy is the one read at the next start.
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
}
