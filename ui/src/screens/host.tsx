// What the Promises, People, Today, Calendar and Plans screens need from the frame around them,
// in one small interface: moving between views, handing a question to the chat screen, opening a
// person by name, opening Settings, the profile's name, the calendar's preferences and the
// sidebar. Outside the frame (a screen drawn alone) every action does nothing.
import { useContext, useMemo } from "react";
import { openPersonByName } from "../lib/openPerson";
import { FrameContext, type FrameApi } from "../frame/context";
import { DEFAULT_PREFS, type CalendarPrefs } from "../frame/prefs";
import type { View } from "../frame/view";
import type { AiStatus, CloudStatus, Health } from "../bridge";

export type { CalendarPrefs };

export interface ScreenHost {
  navigate(view: View): void;
  /** Asks a question as a new conversation of the chat screen. */
  ask(question: string): void;
  /** Opens the person or group whose key the name reduces to; does nothing without a match. */
  openPersonByName(name: string): void;
  /** Opens the settings overlay on a page ("sources", "models", …). */
  openSettings(page: string): void;
  profileName: string | null;
  calendarPrefs: CalendarPrefs;
  setCalendarPrefs(change: Partial<CalendarPrefs> | ((current: CalendarPrefs) => Partial<CalendarPrefs>)): void;
  sidebarShown: boolean;
  toggleSidebar(): void;
  /** The frame's statuses, each null until it has arrived. */
  health: Health | null;
  cloudStatus: CloudStatus | null;
  aiStatus: AiStatus | null;
}

const noop = () => {};

const alone: ScreenHost = {
  navigate: noop,
  ask: noop,
  openPersonByName: noop,
  openSettings: noop,
  profileName: null,
  calendarPrefs: DEFAULT_PREFS.calendar,
  setCalendarPrefs: noop,
  sidebarShown: true,
  toggleSidebar: noop,
  health: null,
  cloudStatus: null,
  aiStatus: null,
};

function fromFrame(f: FrameApi): ScreenHost {
  return {
    navigate: f.navigate,
    ask: f.askFromAnotherScreen,
    openPersonByName: (name) => void openPersonByName(name, f.navigate),
    openSettings: f.openSettings,
    profileName: f.profile?.name ?? null,
    calendarPrefs: f.prefs.calendar,
    setCalendarPrefs: (change) => f.setPrefs("calendar", change),
    sidebarShown: f.prefs.app.sidebar,
    toggleSidebar: () => f.setPrefs("app", (c) => ({ sidebar: !c.sidebar })),
    health: f.health,
    cloudStatus: f.cloudStatus,
    aiStatus: f.aiStatus,
  };
}

export function useHost(): ScreenHost {
  const frame = useContext(FrameContext);
  return useMemo(() => (frame ? fromFrame(frame) : alone), [frame]);
}

/** The frame's current view, or null outside the frame. */
export function useView(): View | null {
  return useContext(FrameContext)?.view ?? null;
}
