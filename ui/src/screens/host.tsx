// What the Promises, People, Today, Calendar and Plans screens need from the frame around them:
// moving between views, handing a question to the chat screen, opening Settings, the profile's
// name, the calendar's preferences and the sidebar. The frame provides it with
// <ScreenHostContext.Provider>; the default does nothing, so a screen can be drawn alone.
import { createContext, useContext } from "react";
import type { View } from "../frame/view";

export interface CalendarPrefs {
  mode: "month" | "week";
  reminders: boolean;
  promises: boolean;
  hidden: string[];
}

export const DEFAULT_CALENDAR_PREFS: CalendarPrefs = { mode: "month", reminders: true, promises: true, hidden: [] };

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
}

const noop = () => {};

export const ScreenHostContext = createContext<ScreenHost>({
  navigate: noop,
  ask: noop,
  openPersonByName: noop,
  openSettings: noop,
  profileName: null,
  calendarPrefs: DEFAULT_CALENDAR_PREFS,
  setCalendarPrefs: noop,
  sidebarShown: true,
  toggleSidebar: noop,
});

export function useHost(): ScreenHost {
  return useContext(ScreenHostContext);
}
