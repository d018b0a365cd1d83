// The sidebar's count of open promises: asked for on every change of view, then every 30 s. It
// stays 0 until the first pass over the messages is done (or stopped).
import { useEffect, useState } from "react";
import { bridge } from "../bridge";
import type { View } from "./view";

const BADGE_POLL_MS = 30_000;

const ignore = () => undefined;

export function useBadge(view: View, fresh: (kind: string) => () => boolean): number {
  const [badge, setBadge] = useState(0);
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
  return badge;
}
