// The actions of an answer-engine notice, run the same way wherever a notice is shown (the empty
// chat and the settings): each failure's text goes to the toast.
import { bridge, errorText } from "../bridge";
import type { ChatModelStatus, NoticeActionId } from "../bridge/records";
import type { FrameApi } from "../frame/context";

/** What a set-up started from a notice waits for: the model running, or the set-up's end. */
export type SetUpEnd = { choose: true } | { choose: false; reason: string | null } | null;

/** How a chat-model status ends the wait: running chooses the model; a failure ends it with its
 *  reason; a stop (no reason) or a machine that can't run the model ends it quietly; anything
 *  else (downloading, checking, starting) keeps waiting. */
export function setUpEnd(s: Pick<ChatModelStatus, "state" | "error">): SetUpEnd {
  switch (s.state) {
    case "ready":
      return { choose: true };
    case "missing":
    case "failed":
      return { choose: false, reason: s.error ?? (s.state === "failed" ? "Quillet's model didn't start." : null) };
    case "cloudOnly":
      return { choose: false, reason: null };
    default:
      return null;
  }
}

// The one set-up a notice waits on; a second press replaces the first wait.
let stopWaiting: (() => void) | null = null;

/** Chooses Quillet's model once it runs. A set-up that fails leaves the engine as it was and says
 *  why in the toast, wherever the user is by then. */
function chooseWhenRunning(frame: FrameApi): void {
  stopWaiting?.();
  const stop = bridge.listen("chat-model", (s) => {
    const end = setUpEnd(s);
    if (end === null) return;
    stop();
    if (stopWaiting === stop) stopWaiting = null;
    if (end.choose) void frame.chooseEngine("local");
    else if (end.reason) frame.showToast(end.reason);
  });
  stopWaiting = stop;
}

export async function runNoticeAction(frame: FrameApi, id: NoticeActionId): Promise<void> {
  try {
    switch (id) {
      case "updateMacos":
        await bridge.invoke("open_system_settings", { pane: "softwareUpdate" });
        break;
      case "turnOnAppleIntelligence":
        await bridge.invoke("open_system_settings", { pane: "appleIntelligence" });
        break;
      case "retry":
        // Kept as the newest status: a poll's reply still on its way is older than this one.
        frame.setAiStatus(await bridge.invoke("ai_status", { refresh: true }));
        break;
      case "downloadModel":
        if (frame.health?.chat === true) {
          await frame.chooseEngine("local");
          break;
        }
        // Set up first: a set-up that cannot start says why here and changes nothing, and the
        // model becomes the engine only once it runs, so no question goes to a model that isn't
        // there.
        await bridge.invoke("set_up_chat_model");
        chooseWhenRunning(frame);
        frame.openSettings("models");
        break;
      case "useKey":
        if (frame.cloudStatus?.provider != null) await frame.chooseEngine("cloud");
        else frame.openSettings("models");
        break;
    }
  } catch (e) {
    frame.showToast(errorText(e));
  }
}
