// The chat screen's records and the pure rules of a question's road on the interface's side:
// titles, identifiers, scopes, the history sent with a follow-up, the engine in use, how each
// answer event changes a turn, and the texts the turn view derives from a turn.
import type {
  AiStatus,
  ChatModelStatus,
  CloudStatus,
  Health,
  IndexStatus,
  RagScope,
  RagTurn,
  SearchHit,
  StoredConversation,
} from "../bridge/records";
import type { AskEvent, RouteData } from "../bridge/events";
import { conversationName, distinctTitles, sourceLabel } from "../answer/display";
import type { Scope, Turn, TurnMode } from "../frame/conversations";
import { localModelUnobtainable, type EngineId } from "../frame/status";

export type { Conversation, Scope, Turn, TurnMode, TurnStatus } from "../frame/conversations";
export { newId } from "../lib/ids";
export { conversationTitle } from "../lib/text";

export const ALL_SOURCES: Scope = { kind: "all" };

export function scopeLabel(scope: Scope): string {
  switch (scope.kind) {
    case "all":
      return "All sources";
    case "notes":
      return "Documents";
    case "whatsapp":
      return "WhatsApp";
    default:
      return scope.name;
  }
}

export function wireScope(scope: Scope): RagScope {
  switch (scope.kind) {
    case "all":
      return {};
    case "notes":
      return { source: "notes" };
    case "whatsapp":
      return { source: "whatsapp" };
    case "source":
      return { source: scope.id };
    case "chat":
      return { chat: scope.id };
  }
}

export function sameScope(a: Scope, b: Scope): boolean {
  if (a.kind !== b.kind) return false;
  if ((a.kind === "source" || a.kind === "chat") && (b.kind === "source" || b.kind === "chat")) return a.id === b.id;
  return true;
}

/** Whether a scope-picker source item is the chosen scope (the older "whatsapp" scope marks
 *  the WhatsApp source). */
export function sourceChosen(scope: Scope, sourceId: string): boolean {
  return (scope.kind === "source" && scope.id === sourceId) || (scope.kind === "whatsapp" && sourceId === "whatsapp");
}

const isBlank = (s: string | undefined) => (s ?? "").trim() === "";

/** Earlier answered Ask turns sent with a question: those before the given turn (all when it is
 *  not found) that were finished or stopped with some answer text. */
export function buildHistory(turns: readonly Turn[], turnId: string): RagTurn[] {
  const at = turns.findIndex((t) => t.id === turnId);
  const earlier = at >= 0 ? turns.slice(0, at) : turns;
  return earlier
    .filter((t) => t.mode === "ask" && !isBlank(t.answer) && (t.status === "done" || t.status === "stopped"))
    .map((t) => ({
      question: t.question,
      answer: t.answer,
      shared: t.route?.engine === "cloud" || t.route?.engine === "privateCloud",
    }));
}

export type { EngineId } from "../frame/status";

export interface EngineInputs {
  ai: AiStatus | null;
  health: Health | null;
  cloud: CloudStatus | null;
  /** Quillet's own model; absent or null while unknown. */
  chat?: ChatModelStatus | null;
}

export interface EngineItem {
  id: EngineId;
  label: string;
  detail: string;
  selectable: boolean;
  /** Why an item that can't be chosen can't, shown under its label. */
  reason?: string;
}

export function engineList({ ai, health, cloud, chat }: EngineInputs): EngineItem[] {
  const out: EngineItem[] = [];
  if (ai !== null) {
    out.push({
      id: "apple",
      label: "Apple on-device",
      detail: ai.apple.available ? "On this Mac" : "Not available",
      selectable: ai.apple.available,
    });
  }
  if (!health?.cloudOnly) {
    // As Settings → Models shows it: a model this build can't get is not available, and says why.
    if (localModelUnobtainable(health, chat)) {
      out.push({
        id: "local",
        label: "Quillet's model",
        detail: "Not available",
        selectable: false,
        reason: "This build of Quillet can't download it.",
      });
    } else {
      out.push({ id: "local", label: "Quillet's model", detail: health?.chat ? "On this Mac" : "Needs setup", selectable: true });
    }
  }
  if (cloud?.provider != null) {
    out.push({ id: "cloud", label: cloud.label ?? "Cloud model", detail: "Leaves this Mac", selectable: true });
  }
  return out;
}

/** Chip text and title of "Answer with". */
export function engineChip(engine: string, list: readonly EngineItem[], cloud: CloudStatus | null): { label: string; title: string } {
  const item = list.find((e) => e.id === engine);
  const title =
    engine === "cloud"
      ? `Answering with ${cloud?.label ?? "a cloud model"}. Your question and the passages found are sent to it.`
      : "Answering on this Mac";
  return { label: item ? item.label : "Choose a model", title };
}

/** The hint under "Something went wrong.", chosen from the error text as received. */
export function errorHint(error: string): string {
  const loopback = ["127.0.0.1", "localhost", ":8080", ":8081"].some((s) => error.includes(s));
  if (loopback && (error.includes("8081") || error.toLowerCase().includes("embedding"))) {
    return "The local embedding model isn't reachable. Check Settings.";
  }
  if (loopback) return "The local chat model isn't running. Set it up in Settings, or switch to a cloud model.";
  if (error.toLowerCase().startsWith("network:") || error.toLowerCase().includes("error sending request")) {
    return "Couldn't reach the cloud model. Check your internet connection, or switch to the local model.";
  }
  return error;
}

/** How one answer event changes its turn. An event name not known here ends the turn as "done"
 *  would. */
export function applyEvent(turn: Turn, ev: AskEvent, now: number): Turn {
  switch (ev.event) {
    case "query":
      return { ...turn, rewritten: ev.data.text };
    case "sources":
      return { ...turn, hits: ev.data.hits, status: "streaming" };
    case "route":
      return { ...turn, route: ev.data, engine: ev.data.engine, confirm: undefined, consent: undefined };
    case "confirmShare":
      return { ...turn, confirm: { request: ev.data.request, count: ev.data.count, label: ev.data.label } };
    case "consent":
      return { ...turn, consent: { request: ev.data.request } };
    case "notice":
      return { ...turn, notice: ev.data.text };
    case "replace":
      return { ...turn, answer: ev.data.text };
    case "followups":
      return { ...turn, followups: ev.data.questions };
    case "thinking":
      return { ...turn, thinking: turn.thinking + ev.data.text };
    case "token":
      return { ...turn, answer: turn.answer + ev.data.text };
    default: {
      const data = (ev as { data?: { timings?: unknown; stopped?: unknown } }).data;
      return {
        ...turn,
        timings: data?.timings ?? null,
        confirm: undefined,
        consent: undefined,
        status: data?.stopped === true ? "stopped" : "done",
        finishedAt: now,
      };
    }
  }
}

/** A turn asked again: same id, mode, question and scope; everything the last answer brought
 *  is cleared before the new one arrives. */
export function askedAgain(turn: Turn, think: boolean, engine: string, now: number): Turn {
  return {
    id: turn.id,
    mode: turn.mode,
    question: turn.question,
    scope: turn.scope,
    think,
    engine,
    hits: [],
    thinking: "",
    answer: "",
    status: "retrieving",
    startedAt: now,
  };
}

export function isRunning(turn: Turn): boolean {
  return turn.status === "retrieving" || turn.status === "streaming";
}

/** "Share 3 passages with Claude?" — the label up to its first " · ". */
export function shareQuestion(count: number, label: string): string {
  const cut = label.indexOf(" · ");
  return `Share ${count} passage${count === 1 ? "" : "s"} with ${cut >= 0 ? label.slice(0, cut) : label}?`;
}

export const CONSENT_TEXT = "Apple Private Cloud: Apple can't see or store your data, but it does leave this Mac.";

export interface RouteTag {
  icon: "cloud" | "lock";
  text: string;
  title: string;
  showsSources: boolean;
}

export function routeTag(route: RouteData | undefined): RouteTag | null {
  if (!route) return null;
  const shared = "Apple can't see or store these passages, but they did leave this Mac. See them in Settings → Privacy → Shared history.";
  if (route.engine === "privateCloud") {
    return {
      icon: "cloud",
      text: `Apple Private Cloud · ${route.shared} shared`,
      title: (route.note === "partial" ? "Private matches were left out and stayed on this Mac. " : "") + shared,
      showsSources: true,
    };
  }
  if (route.engine === "cloud") {
    const label = route.label ?? "";
    const cut = label.indexOf(" · ");
    return {
      icon: "cloud",
      text: `${cut >= 0 ? label.slice(0, cut) : label} · ${route.shared} shared`,
      title:
        route.note === "partial"
          ? "Private matches were left out and stayed on this Mac."
          : `These passages were sent to ${label}. See them all in Settings → Privacy → Shared history.`,
      showsSources: true,
    };
  }
  if (route.note === "private") {
    return {
      icon: "lock",
      text: "On this Mac",
      title:
        route.engine === "apple"
          ? "Some matches are private, so Apple's on-device model answered and nothing left this Mac."
          : "Some matches are private, so the local model answered and nothing left this Mac.",
      showsSources: false,
    };
  }
  if (route.note === "kept") {
    return { icon: "lock", text: "On this Mac", title: "You kept this question on this Mac.", showsSources: false };
  }
  return null;
}

/** The meta text after the route tag: elapsed time, speed and whether the model reasoned. */
export function metaSuffix(turn: Turn): string {
  let out = "";
  const t = turn.timings as { predicted_per_second?: unknown } | null | undefined;
  if (t && typeof t === "object" && typeof t.predicted_per_second === "number") {
    out += ` · ${Math.round(t.predicted_per_second)} tok/s`;
  }
  if (turn.think && (turn.engine === "" || turn.engine === "local")) out += " · reasoning on";
  return out;
}

/** "Deeper answer" is offered on Ask turns when the plan offers it and the turn was not
 *  already answered in a cloud. */
export function deeperOffered(turn: Turn, ai: AiStatus | null): boolean {
  return turn.mode === "ask" && ai?.plan.deeper === true && turn.engine !== "privateCloud" && turn.engine !== "cloud";
}

/** People named by an answer's passages from conversations: at most five distinct names. */
export function peopleOf(hits: readonly SearchHit[]): string[] {
  const names = new Set<string>();
  for (const h of hits) {
    if (h.source === "notes" || h.source === "calendar" || h.source === "reminders") continue;
    const name = conversationName(h.heading);
    if (name !== "") names.add(name);
    if (names.size === 5) break;
  }
  return [...names];
}

/** The sources toggle's texts: "3 sources" and the first three distinct titles. */
export function sourcesSummary(hits: readonly SearchHit[]): { count: string; titles: string } {
  const n = hits.length;
  return { count: `${n} source${n === 1 ? "" : "s"}`, titles: distinctTitles(hits).slice(0, 3).join(", ") };
}

export function placeholder(mode: TurnMode, hasTurns: boolean): string {
  if (mode === "search") return "Search everything…";
  return hasTurns ? "Ask a follow-up…" : "Ask Quillet…";
}

export interface Chat {
  id: string;
  name: string;
  lastActive: number;
  source: string;
  /** What tells it apart from another conversation of the same name, or null. */
  address?: string | null;
}

/** Sources whose stored windows are a calendar's weeks or a reminders list, never someone to talk with. */
const NOT_PEOPLE = new Set(["calendar", "reminders"]);

/** The chats of people and groups: conversations of messages and mail only, as the people list counts them. */
export function chatsOf(list: readonly StoredConversation[]): Chat[] {
  return list
    .filter((c) => !NOT_PEOPLE.has(c.source))
    .map((c) => ({ id: c.prefix, name: c.name, lastActive: c.lastActive, source: c.source, address: c.address ?? null }));
}

/**
 * The people among the chats: one entry per name, the most recently active (the list comes
 * newest first), since a person with two numbers or two apps has a conversation for each.
 */
export function peopleAmong(chats: readonly Chat[]): Chat[] {
  const seen = new Set<string>();
  return chats.filter((c) => {
    const key = c.name.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/**
 * How each conversation is named in a list of conversations: its name, and where another
 * conversation has the same name, what tells them apart: the number or address when the back
 * end found one, else the app when theirs differ, else nothing (their dates still differ).
 */
export function chatLabels(chats: readonly Chat[]): Map<string, string> {
  const byName = new Map<string, Chat[]>();
  for (const c of chats) {
    const key = c.name.toLowerCase();
    byName.set(key, [...(byName.get(key) ?? []), c]);
  }
  const out = new Map<string, string>();
  for (const c of chats) {
    const same = byName.get(c.name.toLowerCase())!;
    let label = c.name;
    if (same.length > 1) {
      if (c.address) label = `${c.name} · ${c.address}`;
      else if (same.filter((o) => o.source === c.source).length === 1) label = `${c.name} · ${sourceLabel(c.source)}`;
    }
    out.set(c.id, label);
  }
  return out;
}

/** The first 50 chats whose name holds the filter text, ignoring case. */
export function filterChats(chats: readonly Chat[], filter: string): Chat[] {
  const f = filter.toLowerCase();
  return chats.filter((c) => c.name.toLowerCase().includes(f)).slice(0, 50);
}

/** Sum of the chunks of the enabled sources: the list of chats is fetched when it changes. */
export function enabledChunks(status: IndexStatus | null): number {
  return (status?.sources ?? []).filter((s) => s.enabled).reduce((n, s) => n + s.chunks, 0);
}

export function scopeSources(status: IndexStatus | null): { id: string; name: string }[] {
  return (status?.sources ?? []).filter((s) => s.enabled && s.chunks > 0).map((s) => ({ id: s.id, name: s.name }));
}

export function nothingIndexed(status: IndexStatus | null): boolean {
  return status !== null && status.chunks === 0 && enabledChunks(status) === 0 && status.state === "idle";
}

/** Up to four suggested questions for the empty chat. */
export function suggestions(status: IndexStatus | null, chats: readonly Chat[]): string[] {
  const out: string[] = [];
  const people = peopleAmong(chats);
  if (people[0]) out.push(`What's the latest with ${people[0].name}?`);
  if (people[1]) out.push(`What did ${people[1].name} and I plan recently?`);
  const enabled = (status?.sources ?? []).filter((s) => s.enabled && s.error === null);
  if (enabled.some((s) => s.id === "calendar")) out.push("What's on my calendar this week?");
  if (enabled.some((s) => s.id !== "calendar" && s.id !== "reminders")) out.push("Did I promise anyone anything this week?");
  if (status?.notesDir != null && status.docs >= 1) {
    out.push("Summarise my most recent journal entry", "What open tasks are in my notes?");
  }
  return out.slice(0, 4);
}

export function privacyLine(engine: string, cloud: CloudStatus | null, ai: AiStatus | null): string {
  if (engine === "cloud") {
    return cloud?.label != null
      ? `Answers by ${cloud.label}. Your index stays on this Mac.`
      : "This Mac answers with a cloud model: connect one in Settings. Your index stays on this Mac.";
  }
  if (ai !== null && ai.plan.engine === null) return "Search runs entirely on this Mac";
  if (engine === "apple") return "Answers by Apple's on-device model. Runs entirely on this Mac";
  return "Runs entirely on this Mac";
}
