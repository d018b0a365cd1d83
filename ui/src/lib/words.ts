// The interface's own words for the machine it runs on: on the Mac "this Mac" and "⌘",
// elsewhere "this computer" and "Ctrl". Pure: the platform is always passed in. Sentences the
// back end writes are shown as they come and never go through here.

/** The system the window runs on, as it tells the page. */
export type Platform = "mac" | "linux";

// Applied in order: the longer phrases first, so that the general "this Mac" does not split them.
const LINUX_WORDS: [RegExp, string][] = [
  [/Require Touch ID or password/g, "Require your password"],
  [/Touch ID or your Mac password/g, "your password"],
  [/no Touch ID or password set/g, "no password set"],
  [/Mac's Keychain/g, "computer's keyring"],
  [/your Mac user account/g, "your user account"],
  [/Keep on Mac\b/g, "Keep on this computer"],
  [/\b(this|This|your|a new|unlocked) Mac\b/g, "$1 computer"],
];

/** One of the interface's own labels in the platform's words. */
export function wordsFor(text: string, p: Platform): string {
  if (p === "mac") return text;
  let out = text;
  for (const [pattern, words] of LINUX_WORDS) out = out.replace(pattern, words);
  return out;
}

/** A shortcut hint: "⌘N" / "Ctrl+N", or with `spaced` "⌘ N" / "Ctrl N" as the shortcut list has it. */
export function shortcutFor(key: string, p: Platform, spaced = false): string {
  if (p === "mac") return spaced ? `⌘ ${key}` : `⌘${key}`;
  return spaced ? `Ctrl ${key}` : `Ctrl+${key}`;
}

/** Whether a notice's action can work on the platform: the system's update and Apple
 *  Intelligence settings exist only on the Mac. */
export function actionOffered(id: string, p: Platform): boolean {
  return p === "mac" || (id !== "updateMacos" && id !== "turnOnAppleIntelligence");
}
