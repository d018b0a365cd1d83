// The platform the page runs on, as the window tells it (the preview speaks as on the Mac), and
// the interface's own words for it.
import { bridge } from "../bridge";
import { actionOffered, appsOn, shortcutFor, wordsFor, type Platform } from "./words";

export type { Platform };

export const platform: Platform = bridge.platform;

/** One of the interface's own labels in this platform's words ("this Mac" / "this computer"). */
export function here(text: string): string {
  return wordsFor(text, platform);
}

/** A shortcut hint in this platform's keys: "⌘N" or "Ctrl+N". */
export function shortcut(key: string, spaced = false): string {
  return shortcutFor(key, platform, spaced);
}

/** Whether Apple's models, and their set-up, can exist here (they need macOS). */
export const appleModelsHere = platform === "mac";

/** Whether a notice's action is offered here ("Update macOS" is not, off the Mac). */
export function offered(id: string): boolean {
  return actionOffered(id, platform);
}

/** What other applications can do for the interface here. */
export const apps = appsOn(platform);
