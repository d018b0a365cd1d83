// The settings' shared rules: the shapes of the statuses the pages read, the page list and what
// the overlay draws around the pages (profile entry, badges), and the few rules more than one page
// uses. Each page's own rules live beside it in pages/. Nothing here touches React or the shell,
// so each rule is checked by a table.
//
// The shapes below name only the members each rule reads; the bridge's full records satisfy them.
import { initials } from "../lib/text";

export interface SourceLike {
  id: string;
  name: string;
  enabled: boolean;
  chunks: number;
  lastSync: string | null;
  error: string | null;
}

export interface IndexLike {
  state: string;
  notesDir: string | null;
  docs: number;
  chunks: number;
  progressDone: number;
  progressTotal: number;
  currentFile: string | null;
  lastError: string | null;
  failedFiles: { path: string; reason: string }[];
  sources: SourceLike[];
}

export interface HealthLike {
  chat: boolean;
  embed: boolean;
  cloudOnly: boolean;
}

export interface CloudLike {
  provider: string | null;
  label: string | null;
  model: string | null;
  models: string[];
  keyHint: string | null;
  claudeCodeInstalled: boolean;
}

export const plural = (n: number, word: string) => `${word}${n === 1 ? "" : "s"}`;

/** A count grouped by the locale, as every count the pages show. */
export const grouped = (n: number) => n.toLocaleString();

// ---- The page list ----

export type PageId = "profile" | "general" | "how" | "sources" | "models" | "privacy" | "storage" | "about" | "source" | "history";

export interface Page {
  id: PageId;
  /** The source's id on the page of one source. */
  source?: string;
}

/** The entries of the page list, in order; the profile entry heads it. */
export const PAGE_LIST: { id: PageId; label: string }[] = [
  { id: "profile", label: "Profile" },
  { id: "general", label: "General" },
  { id: "how", label: "How it works" },
  { id: "sources", label: "Sources" },
  { id: "models", label: "Models" },
  { id: "privacy", label: "Privacy" },
  { id: "storage", label: "Index & storage" },
  { id: "about", label: "About" },
];

export function parentOf(id: PageId): PageId | null {
  if (id === "source") return "sources";
  if (id === "history") return "privacy";
  return null;
}

/** The entry lit in the page list: the page's own, or its parent's. */
export const litEntry = (id: PageId): PageId => parentOf(id) ?? id;

export function entryLabel(id: PageId): string {
  return PAGE_LIST.find((p) => p.id === id)?.label ?? "";
}

/** A page's identity, as the frame remembers it: a new one rebuilds the page, so its fetches run again. */
export const pageKey = (p: Page) => (p.id === "source" ? `source:${p.source ?? ""}` : p.id);

const PAGE_IDS: PageId[] = ["profile", "general", "how", "sources", "models", "privacy", "storage", "about", "source", "history"];

/** The page a remembered key names; an unknown key opens Sources. */
export function pageOf(key: string): Page {
  if (key.startsWith("source:")) return { id: "source", source: key.slice(7) };
  return PAGE_IDS.includes(key as PageId) && key !== "source" ? { id: key as PageId } : { id: "sources" };
}

// ---- The profile entry ----

export const hasName = (name: string | null | undefined): name is string => !!name && name.trim() !== "";

export function profileEntry(name: string | null | undefined): { initials: string; name: string; line: string } {
  return hasName(name)
    ? { initials: initials(name), name, line: "Profile on this Mac" }
    : { initials: "?", name: "Add your name", line: "Profile on this Mac" };
}

/** A refusal shown in place, less a leading "Error: ". */
export const withoutErrorPrefix = (text: string) => (text.startsWith("Error: ") ? text.slice(7) : text);

// ---- Badges ----

export function sourcesBadge(index: IndexLike | null): string | null {
  if (!index) return null;
  const n = index.sources.filter((s) => s.enabled && s.error !== null && s.error !== "").length;
  if (n === 0) return null;
  return `${n} ${plural(n, "source")} need attention`;
}

export function modelsBadge(health: HealthLike | null, cloud: CloudLike | null): string | null {
  if (!health) return null;
  const down = !health.embed || (health.cloudOnly && cloud !== null && cloud.provider === null);
  return down ? "A model needs attention" : null;
}

// ---- Shared by several pages ----

export interface Confirmation {
  title: string;
  body: string;
  confirm: string;
  danger: boolean;
}

/** How long a flipped source shows "Checking…" when no status of it arrives. */
export const CHECK_MS = 15_000;

/** A failed file's name as the lists show it: its path inside the notes folder, else the whole path. */
export function failedFileName(path: string, notesDir: string | null): string {
  if (notesDir) {
    const folder = notesDir.endsWith("/") ? notesDir : `${notesDir}/`;
    if (path.startsWith(folder) && path.length > folder.length) return path.slice(folder.length);
  }
  return path;
}
