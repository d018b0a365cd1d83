// The frame's state as its timers, listeners and callbacks read it at the moment they run, so
// that they can be set up once and never see a value a render has since replaced.
import type { AiStatus, CloudStatus } from "../bridge/records";
import type { RunningQuestion } from "./context";
import type { Conversation } from "./conversations";
import type { Prefs } from "./prefs";
import type { View } from "./view";

export interface FrameNow {
  aiStatus: AiStatus | null;
  cloudStatus: CloudStatus | null;
  prefs: Prefs;
  running: RunningQuestion | null;
  settingsPage: string | null;
  view: View;
  narrow: boolean;
  conversations: Conversation[];
}

/** What `useLatest` hands back for the frame's state. */
export interface Now {
  readonly current: FrameNow;
}
