// The app lock: locked at start when the lock is on, and again after the chosen idle time. A
// user who unlocked once since the start is not asked again when the stored preferences arrive.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Now } from "./now";
import { idleExpired } from "./prefs";

const IDLE_CHECK_MS = 30_000;

export function useLock(lockAtStart: boolean) {
  const [locked, setLocked] = useState<boolean>(lockAtStart);
  const unlockedOnce = useRef(false);
  const lastActivity = useRef(Date.now());
  const unlock = useCallback(() => {
    unlockedOnce.current = true;
    lastActivity.current = Date.now();
    setLocked(false);
  }, []);
  /** Locks, unless the user has unlocked since the start. */
  const lockUnlessUnlocked = useCallback(() => {
    if (!unlockedOnce.current) setLocked(true);
  }, []);
  return { locked, setLocked, lastActivity, unlock, lockUnlessUnlocked };
}

/** Marks every input as activity and locks once the idle time has passed. */
export function useIdleRelock(latest: Now, lastActivity: { current: number }, setLocked: (locked: boolean) => void) {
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
  }, [latest, lastActivity, setLocked]);
}
