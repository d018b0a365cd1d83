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
  [/WhatsApp for Mac\b/g, "WhatsApp"],
  // Apple Private Cloud is never offered here, so a sentence does not name it as included.
  [/, Apple Private Cloud included\./g, "."],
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

/** What another application can do on the platform. The Mac hands over to Messages and WhatsApp,
 *  makes reminders and opens Calendar, Reminders and the chat applications; elsewhere only a
 *  link or a file can be handed on (a mail draft, an event file), so nothing else is offered. */
export interface Apps {
  /** Reminders can take a new reminder (and keep the user's promises). */
  reminders: boolean;
  /** The application of a source can be opened on a passage of that source. */
  opensSource(source: string): boolean;
  /** A message can be handed to the channel's application ("whatsapp", "imessage", "mail"). */
  opensChannel(kind: string): boolean;
}

const MAC_APPS: Apps = { reminders: true, opensSource: () => true, opensChannel: () => true };
const LINUX_APPS: Apps = {
  reminders: false,
  opensSource: (source) => source !== "whatsapp" && source !== "imessage" && source !== "calendar" && source !== "reminders",
  opensChannel: (kind) => kind === "mail",
};

export function appsOn(p: Platform): Apps {
  return p === "mac" ? MAC_APPS : LINUX_APPS;
}
