// The settings pages' pure rules: texts, states and arithmetic computed from the statuses the
// frame keeps. Nothing here touches React or the shell, so each rule is checked by a table.
//
// The shapes below name only the members each rule reads; the bridge's full records satisfy them.
import { initials, unreadFilesLine } from "../lib/text";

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

export interface ChatModelLike {
  state: string;
  memoryGb: number;
  downloaded: number;
  total: number;
  error: string | null;
  external: boolean;
}

export interface AppleLike {
  available: boolean;
  whyNot: string | null;
}

export interface AiLike {
  os: string;
  apple: AppleLike;
  privateCloud: AppleLike;
  privateCloudLimitReached: boolean;
  settings: { choice: string | null; autoPrivateCloud: boolean };
}

const plural = (n: number, word: string) => `${word}${n === 1 ? "" : "s"}`;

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

/** The Profile page's head: the name being edited (trimmed), else the profile's, else "Your profile". */
export function profileHead(editing: string, saved: string): string {
  const e = editing.trim();
  if (e !== "") return e;
  if (saved.trim() !== "") return saved;
  return "Your profile";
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

// ---- General ----

export type LoginItem = "on" | "off" | "needsApproval" | "unavailable";

export function loginItemRow(state: LoginItem | null): {
  checked: boolean;
  disabled: boolean;
  description: "needsApproval" | string;
} {
  const checked = state === "on" || state === "needsApproval";
  const disabled = state === null || state === "unavailable";
  let description = "Start Quillet when you log in to your Mac, so it stays up to date.";
  if (state === "needsApproval") description = "needsApproval";
  else if (state === "unavailable") description = "Available in the installed app.";
  return { checked, disabled, description };
}

export function appLockDescription(available: boolean | null): string {
  return available === false ? "This Mac can't confirm its owner (no Touch ID or password set)." : "Lock Quillet when it opens.";
}

export const LOCK_AGAIN: { minutes: number; label: string }[] = [
  { minutes: 0, label: "Only when Quillet opens" },
  { minutes: 5, label: "After 5 minutes idle" },
  { minutes: 15, label: "After 15 minutes idle" },
  { minutes: 60, label: "After 1 hour idle" },
];

/** The backup's suggested file name, dated in UTC. */
export function backupName(now: Date): string {
  return `Quillet backup ${now.toISOString().slice(0, 10)}.json`;
}

const BACKUP_FILTERS = [{ name: "Quillet backup", extensions: ["json"] }];

export const exportDialog = (now: Date) => ({ title: "Export Quillet backup", defaultName: backupName(now), filters: BACKUP_FILTERS });
export const importDialog = () => ({ title: "Import Quillet backup", filters: BACKUP_FILTERS });
export const NOTES_DIALOG = { title: "Choose your notes folder" };

export function restoredText(count: number): string {
  return count > 0 ? `Backup restored · ${count} ${plural(count, "conversation")}.` : "Backup restored.";
}

// ---- About ----

export interface SelfTestLike {
  model: string;
  cases: number;
  precision: number;
  recall: number;
}

export function selfTestRow(s: SelfTestLike | null): { description: string; value: string } {
  if (!s) return { description: "Runs once when a new local model is first used.", value: "Not run yet" };
  return {
    description: `${s.model} · ${s.cases} built-in test conversations`,
    value: `${Math.round(s.precision * 100)}% precise · finds ${Math.round(s.recall * 100)}%`,
  };
}

export const LABELS_FOOTER = "For checking how well promise-finding works. Nothing here leaves this Mac.";

export function labelsSaved(path: string, count: number): string {
  return `Saved ${count} labelled ${plural(count, "conversation")} to ${path}`;
}

// ---- Sources ----

export const OFF_TEXT: Record<string, string> = {
  whatsapp: "Chats from WhatsApp for Mac",
  imessage: "iMessage and SMS, named from Contacts",
  mail: "Personal email from the last 12 months",
  calendar: "Events from the past year and coming months",
  reminders: "Open and recently done reminders",
};

export const offText = (id: string) => OFF_TEXT[id] ?? "Off";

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

/** A source's line on the Sources page; `relative` writes the time of the last sync. */
export function sourceLine(s: SourceLike, checking: boolean, relative: (t: string) => string): SourceLine {
  if (checking) return { kind: "checking", text: "Checking…" };
  if (!s.enabled) return { kind: "plain", text: offText(s.id) };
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

export interface Confirmation {
  title: string;
  body: string;
  confirm: string;
  danger: boolean;
}

export function turnOffConfirmation(s: Pick<SourceLike, "name" | "chunks">): Confirmation {
  const items = s.chunks > 0 ? `Its ${grouped(s.chunks)} items are removed from the index. ` : "";
  return {
    title: `Turn off ${s.name}?`,
    body: `${items}Nothing in ${s.name} itself is touched. Turn it back on any time to sync again.`,
    confirm: "Turn off",
    danger: true,
  };
}

/** How long a flipped source shows "Checking…" when no status of it arrives. */
export const CHECK_MS = 15_000;

/** The progress line while the index is busy, or null when it is idle. */
export function progressLine(index: IndexLike): { label: string; file: string | null; percent: number } | null {
  if (index.state === "idle") return null;
  const label = `${index.state === "scanning" ? "Scanning" : "Indexing"} ${grouped(index.progressDone)} of ${grouped(index.progressTotal)}`;
  const file = index.currentFile ? index.currentFile.slice(index.currentFile.lastIndexOf("/") + 1) : null;
  const percent = index.progressTotal > 0 ? Math.min(100, (index.progressDone / index.progressTotal) * 100) : 5;
  return { label, file, percent };
}

/** The index's passages: its own chunks and those of every enabled source. */
export function passages(index: IndexLike): number {
  return index.chunks + index.sources.filter((s) => s.enabled).reduce((n, s) => n + s.chunks, 0);
}

/** Index & storage's "Status". */
export function indexState(index: IndexLike | null): string {
  if (!index) return "Checking";
  if (index.state !== "idle") {
    return `${index.state === "scanning" ? "Scanning" : "Indexing"} ${grouped(index.progressDone)} of ${grouped(index.progressTotal)}`;
  }
  if (index.lastError) return "Last run failed";
  if (index.failedFiles.length > 0) return unreadFilesLine(index.failedFiles.length);
  return "Up to date";
}

/** A failed file's name as the lists show it: its path inside the notes folder, else the whole path. */
export function failedFileName(path: string, notesDir: string | null): string {
  if (notesDir) {
    const folder = notesDir.endsWith("/") ? notesDir : `${notesDir}/`;
    if (path.startsWith(folder) && path.length > folder.length) return path.slice(folder.length);
  }
  return path;
}

/**
 * The last error, unless it only repeats a failed file the list already shows: the indexer puts
 * the first failure of a batch there, in the form "{path}: {reason}".
 */
export function otherLastError(index: Pick<IndexLike, "lastError" | "failedFiles">): string | null {
  const e = index.lastError;
  if (!e) return null;
  return index.failedFiles.some((f) => e.startsWith(`${f.path}: ${f.reason}`)) ? null : e;
}

/** "Rebuild…" waits for an idle index with a notes folder. */
export const canRebuild = (index: IndexLike | null) => !!index && index.state === "idle" && !!index.notesDir;

export const REBUILD: Confirmation = {
  title: "Rebuild the index?",
  // A re-index deletes every stored passage before reading again, so the old index is not
  // searchable meanwhile: the body says what the user will see.
  body: "Quillet re-reads and re-embeds every source. Until it's done, which can take a while on large folders, search finds only what has been read again.",
  confirm: "Rebuild",
  danger: false,
};

// ---- Models ----

const MODEL_NAME = "Qwen3.5 9B";

/** Bytes as gigabytes of 10^9 bytes with one decimal. */
export const gb = (bytes: number) => (bytes / 1e9).toFixed(1);

export type Tone = "plain" | "busy" | "good" | "bad";

export interface ChatModelRow {
  description: string;
  descriptionTone: Tone;
  /** A button to press, or a state word. */
  control: { button: "Download" | "Resume" | "Pause" | "Try again" } | { word: string; tone: Tone };
  /** The download bar's fill in percent, while downloading or verifying. */
  bar: number | null;
}

export function downloadBar(downloaded: number, total: number): number {
  const pct = total > 0 ? (downloaded / total) * 100 : 0;
  return Math.min(100, Math.max(2, pct));
}

export function chatModelRow(s: ChatModelLike | null): ChatModelRow {
  const none = { descriptionTone: "plain" as Tone, bar: null };
  if (!s) return { ...none, description: MODEL_NAME, control: { word: "Checking", tone: "plain" } };
  switch (s.state) {
    case "missing":
      return s.downloaded > 0
        ? { ...none, description: `${MODEL_NAME} · ${gb(s.downloaded)} of ${gb(s.total)} GB downloaded`, control: { button: "Resume" } }
        : { ...none, description: `${MODEL_NAME} · ${gb(s.total)} GB download, one time`, control: { button: "Download" } };
    case "downloading":
      return {
        ...none,
        description: `Downloading · ${gb(s.downloaded)} of ${gb(s.total)} GB`,
        control: { button: "Pause" },
        bar: downloadBar(s.downloaded, s.total),
      };
    case "verifying":
      return { ...none, description: "Checking the download…", control: { word: "Checking", tone: "busy" }, bar: downloadBar(s.downloaded, s.total) };
    case "starting":
      return { ...none, description: "Loading the model…", control: { word: "Starting", tone: "busy" } };
    case "ready":
      return { ...none, description: s.external ? `${MODEL_NAME} · a server you started` : MODEL_NAME, control: { word: "Running", tone: "good" } };
    case "failed":
      return { description: s.error || "Didn't start", descriptionTone: "bad", control: { button: "Try again" }, bar: null };
    default:
      return { ...none, description: MODEL_NAME, control: { word: "Checking", tone: "plain" } };
  }
}

export function embedRow(health: HealthLike | null): { description: string; word: string; tone: Tone } {
  if (!health) return { description: "", word: "Checking", tone: "plain" };
  return health.embed
    ? { description: "Built in · indexes and searches", word: "Running", tone: "good" }
    : { description: "Didn't start. Quit and reopen Quillet; if it keeps happening, reinstall it.", word: "Offline", tone: "bad" };
}

/** The macOS major version of a text such as "27.1". */
export function majorVersion(os: string): number {
  const n = Number.parseInt(os.split(".")[0] ?? "", 10);
  return Number.isFinite(n) ? n : 0;
}

export function privateCloudSection(
  ai: AiLike | null,
  engine: string,
): { checked: boolean; disabled: boolean; description: string } | null {
  if (!ai || majorVersion(ai.os) < 27) return null;
  const pc = ai.privateCloud;
  let description: string;
  if (pc.available && ai.privateCloudLimitReached) description = "Today's limit is reached. Answers stay on this Mac until it resets.";
  else if (pc.available) description = "Only when a question needs more of your sources than fit on this Mac.";
  else description = pc.whyNot || "Not available on this Mac.";
  return { checked: ai.settings.autoPrivateCloud, disabled: !(pc.available && engine === "apple"), description };
}

export interface EngineChoice {
  id: "apple" | "local" | "cloud";
  label: string;
  on: boolean;
  disabled: boolean;
  description: string;
}

export const isCloudOnly = (health: HealthLike | null, chat: ChatModelLike | null) =>
  !!health?.cloudOnly || chat?.state === "cloudOnly";

/** The three choices of "Answer with", Apple's only once the answer-engine status is known. */
export function engineChoices(
  ai: AiLike | null,
  engine: string,
  health: HealthLike | null,
  chat: ChatModelLike | null,
  cloud: CloudLike | null,
): EngineChoice[] {
  const inUse = engine === "privateCloud" ? "apple" : engine;
  const out: EngineChoice[] = [];
  if (ai) {
    out.push({
      id: "apple",
      label: "Apple Intelligence",
      on: inUse === "apple",
      disabled: !ai.apple.available,
      description: ai.apple.available
        ? "Built into macOS. Private: runs on this Mac, no download."
        : ai.apple.whyNot || "Not available on this Mac.",
    });
  }
  const cloudOnly = isCloudOnly(health, chat);
  out.push({
    id: "local",
    label: ai ? "Quillet's model" : "This Mac",
    on: inUse === "local",
    disabled: cloudOnly,
    description: cloudOnly
      ? `Needs 16 GB of memory. This Mac has ${chat ? `${chat.memoryGb} GB` : "less"}.`
      : "Private and works offline. Nothing leaves this Mac.",
  });
  const provider = cloud?.provider ?? null;
  out.push({
    id: "cloud",
    label: ai ? "Your own API key" : "Cloud model",
    on: inUse === "cloud",
    disabled: provider === null,
    description:
      provider !== null
        ? `${cloud?.label || displayName(provider)} · faster, sees only the passages each question needs`
        : "Connect a provider below to use it.",
  });
  return out;
}

// ---- Cloud providers ----

export interface Provider {
  id: "anthropic" | "gemini" | "openai";
  button: string;
  placeholder: string;
  displayName: string;
  /** The provider's own page where a key is made. */
  keyPage: string;
}

export const PROVIDERS: Provider[] = [
  {
    id: "anthropic",
    button: "Claude",
    placeholder: "sk-ant-…",
    displayName: "Claude (Anthropic)",
    keyPage: "https://console.anthropic.com/settings/keys",
  },
  {
    id: "gemini",
    button: "Gemini",
    placeholder: "AIza…",
    displayName: "Google Gemini",
    keyPage: "https://aistudio.google.com/apikey",
  },
  {
    id: "openai",
    button: "OpenAI",
    placeholder: "sk-…",
    displayName: "OpenAI",
    keyPage: "https://platform.openai.com/api-keys",
  },
];

export function displayName(provider: string): string {
  if (provider === "claude-code") return "Claude Code (your Claude plan)";
  return PROVIDERS.find((p) => p.id === provider)?.displayName ?? provider;
}

/** The model list: the current model first when the provider no longer offers it. */
export function modelOptions(cloud: CloudLike): string[] {
  if (cloud.model && !cloud.models.includes(cloud.model)) return [cloud.model, ...cloud.models];
  return cloud.models;
}

export function disconnectConfirmation(provider: string): Confirmation {
  return {
    title: `Disconnect ${displayName(provider)}?`,
    body: "The saved key is removed from this Mac. Questions will be answered on this Mac until you connect again.",
    confirm: "Disconnect",
    danger: true,
  };
}

// ---- Privacy ----

export interface RulesLike {
  sharedSources: string[];
  privateChats: string[];
  confirmBeforeSending: boolean;
}

export interface ChatLike {
  prefix: string;
  name: string;
  source: string;
}

export function toggled(list: string[], id: string, on: boolean): string[] {
  const without = list.filter((x) => x !== id);
  return on ? [...without, id] : without;
}

/** The rows of "Cloud models can read": Documents, then each enabled source. */
export function shareRows(index: IndexLike | null, rules: RulesLike): { id: string; name: string; on: boolean }[] {
  const rows = [{ id: "notes", name: "Documents" }];
  for (const s of index?.sources ?? []) if (s.enabled) rows.push({ id: s.id, name: s.name });
  return rows.map((r) => ({ ...r, on: rules.sharedSources.includes(r.id) }));
}

export const chatsOfSharedSources = (chats: ChatLike[], rules: RulesLike) =>
  chats.filter((c) => rules.sharedSources.includes(c.source));

export const PICKER_LIMIT = 80;

/** The private-conversation picker: up to 80 chats of shared sources whose name holds the filter. */
export function pickerRows(chats: ChatLike[], rules: RulesLike, filter: string): ChatLike[] {
  const f = filter.trim().toLowerCase();
  return chatsOfSharedSources(chats, rules)
    .filter((c) => c.name.toLowerCase().includes(f))
    .slice(0, PICKER_LIMIT);
}

export function neverShareText(n: number): string {
  return n === 0 ? "No conversations" : `${n} ${plural(n, "conversation")}`;
}

export const sharedCount = (n: number) => (n === 0 ? "None" : grouped(n));

export interface SharedEntryLike {
  at: number;
  to: string;
  question: string;
  passages: { heading: string; text: string }[];
}

/** The line under a shared question: receiver, passage count and date label. */
export function sharedLine(e: SharedEntryLike, dateLabel: (ms: number) => string): string {
  const to = e.to.split(" · ")[0];
  const n = e.passages.length;
  return `${to} · ${n} ${plural(n, "passage")} · ${dateLabel(e.at * 1000)}`;
}

export const CLEAR_HISTORY: Confirmation = {
  title: "Clear shared history?",
  body: "This deletes the record kept on this Mac. It can't undo what was already sent to the provider.",
  confirm: "Clear history",
  danger: true,
};

export const IMPORT: Confirmation = {
  title: "Import a backup?",
  body: "Your profile, preferences and privacy rules are replaced with the backup's. Its conversations are added to the ones here. API keys aren't in backups, so connect your cloud model again if you use one.",
  confirm: "Choose backup…",
  danger: false,
};
