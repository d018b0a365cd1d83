// The conversation records the frame keeps, and how they are stored in local storage.
import type { RouteData } from "../bridge/events";
import type { SearchHit, SuggestedAction } from "../bridge/records";
import { newId } from "../lib/ids";
import { defaultStore, readJson, writeText, type KeyValueStore } from "../lib/storage";

export const CONVERSATIONS_KEY = "vantel.conversations.v1";
/** How many conversations are kept in storage. */
export const STORED_LIMIT = 200;

/** The interface's search scope ("Look in"). */
export type Scope =
  | { kind: "all" }
  | { kind: "notes" }
  | { kind: "whatsapp" }
  | { kind: "source"; id: string; name: string }
  | { kind: "chat"; id: string; name: string };

export type TurnMode = "ask" | "search";
export type TurnStatus = "retrieving" | "streaming" | "done" | "stopped" | "error";

export interface Turn {
  id: string;
  mode: TurnMode;
  question: string;
  scope: Scope;
  think: boolean;
  engine: string;
  hits: SearchHit[];
  thinking: string;
  answer: string;
  status: TurnStatus;
  startedAt: number;
  finishedAt?: number;
  rewritten?: string;
  route?: RouteData;
  confirm?: { request: number; count: number; label: string };
  consent?: { request: number };
  notice?: string;
  /** Absent while the follow-ups are still being fetched. */
  followups?: string[];
  timings?: unknown;
  error?: string;
  action?: SuggestedAction;
}

export interface Conversation {
  id: string;
  title: string;
  /** Milliseconds since the epoch. */
  createdAt: number;
  updatedAt: number;
  turns: Turn[];
  pinned: boolean;
}

// ---- Reading: one tolerant reader for stored and imported records ----

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const optStr = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const optNum = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

function readScope(v: unknown): Scope {
  if (!isObj(v)) return { kind: "all" };
  switch (v.kind) {
    case "notes":
    case "whatsapp":
      return { kind: v.kind };
    case "source":
    case "chat":
      if (typeof v.id === "string") return { kind: v.kind, id: v.id, name: str(v.name, v.id) };
      return { kind: "all" };
    default:
      return { kind: "all" };
  }
}

function readHit(v: unknown): SearchHit | null {
  if (!isObj(v)) return null;
  return {
    chunkId: num(v.chunkId),
    path: str(v.path),
    source: str(v.source),
    title: str(v.title),
    heading: str(v.heading),
    content: str(v.content),
    distance: num(v.distance),
    timestamp: optNum(v.timestamp) ?? null,
  };
}

function readRoute(v: unknown): RouteData | undefined {
  if (!isObj(v) || typeof v.engine !== "string") return undefined;
  const note = v.note === "partial" || v.note === "private" || v.note === "kept" ? v.note : null;
  return { engine: v.engine, label: optStr(v.label) ?? null, shared: num(v.shared), note };
}

function readAction(v: unknown): SuggestedAction | undefined {
  if (!isObj(v)) return undefined;
  if (v.kind === "message" && typeof v.personKey === "string") {
    return { kind: "message", personKey: v.personKey, personName: str(v.personName), instruction: str(v.instruction) };
  }
  if (v.kind === "reminder" && typeof v.title === "string") {
    return { kind: "reminder", title: v.title, due: optStr(v.due) ?? null, notes: optStr(v.notes) ?? null };
  }
  if (v.kind === "event" && typeof v.title === "string" && typeof v.start === "string") {
    return {
      kind: "event",
      title: v.title,
      start: v.start,
      allDay: v.allDay === true,
      durationMinutes: num(v.durationMinutes, 60),
      notes: optStr(v.notes) ?? null,
    };
  }
  return undefined;
}

const STATUSES: readonly TurnStatus[] = ["retrieving", "streaming", "done", "stopped", "error"];

function readTurn(v: unknown): Turn | null {
  if (!isObj(v)) return null;
  let status: TurnStatus = STATUSES.includes(v.status as TurnStatus) ? (v.status as TurnStatus) : "done";
  // A question cannot outlive the page that asked it.
  if (status === "retrieving" || status === "streaming") status = "stopped";
  const turn: Turn = {
    id: typeof v.id === "string" && v.id !== "" ? v.id : newId(),
    mode: v.mode === "search" ? "search" : "ask",
    question: str(v.question),
    scope: readScope(v.scope),
    think: v.think === true,
    engine: str(v.engine, "local"),
    hits: Array.isArray(v.hits) ? v.hits.map(readHit).filter((h): h is SearchHit => h !== null) : [],
    thinking: str(v.thinking),
    answer: str(v.answer),
    status,
    startedAt: num(v.startedAt),
  };
  const finishedAt = optNum(v.finishedAt);
  if (finishedAt !== undefined) turn.finishedAt = finishedAt;
  const rewritten = optStr(v.rewritten);
  if (rewritten !== undefined) turn.rewritten = rewritten;
  const route = readRoute(v.route);
  if (route) turn.route = route;
  const notice = optStr(v.notice);
  if (notice !== undefined) turn.notice = notice;
  if (Array.isArray(v.followups)) turn.followups = v.followups.filter((q): q is string => typeof q === "string");
  if ("timings" in v && v.timings !== undefined) turn.timings = v.timings;
  const error = optStr(v.error);
  if (error !== undefined) turn.error = error;
  const action = readAction(v.action);
  if (action) turn.action = action;
  // Open share and consent questions belonged to the request that asked them; none is open now.
  return turn;
}

/** One stored or imported conversation, or null when it has no id or no list of turns. */
export function readConversation(v: unknown): Conversation | null {
  if (!isObj(v) || typeof v.id !== "string" || v.id === "" || !Array.isArray(v.turns)) return null;
  const createdAt = num(v.createdAt);
  return {
    id: v.id,
    title: str(v.title),
    createdAt,
    updatedAt: num(v.updatedAt, createdAt),
    turns: v.turns.map(readTurn).filter((t): t is Turn => t !== null),
    pinned: v.pinned === true,
  };
}

/** A list of conversations from any JSON value; anything but an array is an empty list. */
export function readConversations(v: unknown): Conversation[] {
  if (!Array.isArray(v)) return [];
  const seen = new Set<string>();
  const out: Conversation[] = [];
  for (const item of v) {
    const c = readConversation(item);
    if (c && !seen.has(c.id)) {
      seen.add(c.id);
      out.push(c);
    }
  }
  return out;
}

export function loadConversations(store: KeyValueStore | null = defaultStore()): Conversation[] {
  return readConversations(readJson(CONVERSATIONS_KEY, store));
}

// ---- Writing ----

/** The stored order: pinned first, then the most recently updated; at most 200. */
export function storedOrder(list: readonly Conversation[]): Conversation[] {
  return [...list]
    .sort((a, b) => (a.pinned === b.pinned ? b.updatedAt - a.updatedAt : a.pinned ? -1 : 1))
    .slice(0, STORED_LIMIT);
}

// Reasoning is not kept: it is long and only worth reading while the answer comes.
function forStorage(c: Conversation): Conversation {
  return { ...c, turns: c.turns.map((t) => (t.thinking === "" ? t : { ...t, thinking: "" })) };
}

/**
 * Writes the list in its stored order. When the whole list does not fit, writes the longest
 * head that does, so the newest conversations survive a full store. Returns how many were
 * written, or null when nothing could be written at all.
 */
export function saveConversations(
  list: readonly Conversation[],
  store: KeyValueStore | null = defaultStore(),
): number | null {
  if (!store) return null;
  const items = storedOrder(list).map((c) => JSON.stringify(forStorage(c)));
  const text = (n: number) => "[" + items.slice(0, n).join(",") + "]";
  if (writeText(CONVERSATIONS_KEY, text(items.length), store)) return items.length;
  // Binary search for the longest head that fits: lo always fits (or is 0), hi never does.
  let lo = 0;
  let hi = items.length;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (writeText(CONVERSATIONS_KEY, text(mid), store)) lo = mid;
    else hi = mid;
  }
  return writeText(CONVERSATIONS_KEY, text(lo), store) ? lo : null;
}

/**
 * Imported conversations merged into the list by id: a record replaces a present one only when
 * it was updated later; new ones are added; unreadable ones are skipped.
 */
export function mergeConversations(list: readonly Conversation[], imported: unknown): Conversation[] {
  const incoming = readConversations(imported);
  const byId = new Map(list.map((c, i) => [c.id, i]));
  const out = [...list];
  for (const c of incoming) {
    const at = byId.get(c.id);
    if (at === undefined) {
      byId.set(c.id, out.length);
      out.push(c);
    } else if (c.updatedAt > out[at]!.updatedAt) {
      out[at] = c;
    }
  }
  return out;
}
