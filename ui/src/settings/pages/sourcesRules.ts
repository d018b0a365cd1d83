// The rules of Sources and of one source's page: each source's line and state, the notes folder
// as shown, turning a source off, and the index's progress while it reads.
import { type Confirmation, grouped, type IndexLike, type SourceLike } from "../rules";
import { wordsFor, type Platform } from "../../lib/words";

export const OFF_TEXT: Record<string, string> = {
  whatsapp: "Chats from WhatsApp for Mac",
  imessage: "iMessage and SMS, named from Contacts",
  mail: "Personal email from the last 12 months",
  calendar: "Events from the past year and coming months",
  reminders: "Open and recently done reminders",
};

/** A source's line while it is off, in the platform's words ("WhatsApp for Mac" is the Mac's). */
export const offText = (id: string, p: Platform = "mac") => wordsFor(OFF_TEXT[id] ?? "Off", p);

export const needsFullDiskAccess = (error: string | null) => !!error && error.includes("Full Disk Access");

/**
 * The notes folder as shown: a home folder's leading part becomes "~". macOS keeps homes under
 * /Users, this system under /home.
 */
export function shownFolder(path: string): string {
  const m = /^\/(?:Users|home)\/[^/]+(?=\/|$)/.exec(path);
  return m ? `~${path.slice(m[0].length)}` : path;
}

export type SourceLine =
  | { kind: "checking"; text: "Checking…" }
  | { kind: "warning"; text: string }
  | { kind: "plain"; text: string };

/** A source's line on the Sources page, in the platform's words; `relative` writes the time of
 *  the last sync. */
export function sourceLine(s: SourceLike, checking: boolean, relative: (t: string) => string, p: Platform = "mac"): SourceLine {
  if (checking) return { kind: "checking", text: "Checking…" };
  if (!s.enabled) return { kind: "plain", text: offText(s.id, p) };
  if (s.error) return { kind: "warning", text: needsFullDiskAccess(s.error) ? "Needs Full Disk Access" : "Couldn't sync" };
  if (s.lastSync) return { kind: "plain", text: `${grouped(s.chunks)} items · synced ${relative(s.lastSync)}` };
  return { kind: "plain", text: "Syncing…" };
}

/** The "State" row on the page of one source. */
export function sourceState(s: SourceLike, checking: boolean): string {
  if (checking) return "Checking";
  if (s.error) return "Not syncing";
  if (s.lastSync) return "Up to date";
  return "Syncing";
}

export const NOTES_DIALOG = { title: "Choose your notes folder" };

export function turnOffConfirmation(s: Pick<SourceLike, "name" | "chunks">): Confirmation {
  const items = s.chunks > 0 ? `Its ${grouped(s.chunks)} items are removed from the index. ` : "";
  return {
    title: `Turn off ${s.name}?`,
    body: `${items}Nothing in ${s.name} itself is touched. Turn it back on any time to sync again.`,
    confirm: "Turn off",
    danger: true,
  };
}

/** The progress line while the index is busy, or null when it is idle. */
export function progressLine(index: IndexLike): { label: string; file: string | null; percent: number } | null {
  if (index.state === "idle") return null;
  const label = `${index.state === "scanning" ? "Scanning" : "Indexing"} ${grouped(index.progressDone)} of ${grouped(index.progressTotal)}`;
  const file = index.currentFile ? index.currentFile.slice(index.currentFile.lastIndexOf("/") + 1) : null;
  const percent = index.progressTotal > 0 ? Math.min(100, (index.progressDone / index.progressTotal) * 100) : 5;
  return { label, file, percent };
}
