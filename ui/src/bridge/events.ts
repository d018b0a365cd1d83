// The events of one question ("ask"'s channel) and the two broadcasts.
import type { ChatModelStatus, IndexStatus, SearchHit } from "./records";

export type RouteNote = "partial" | "private" | "kept";

export interface RouteData {
  /** "local" or "cloud"; "apple" or "privateCloud" on the Apple road. */
  engine: string;
  label: string | null;
  shared: number;
  note: RouteNote | null;
}

/** One answer event, exactly as the back end writes it: {"event", "data"}. */
export type AskEvent =
  | { event: "query"; data: { text: string } }
  | { event: "sources"; data: { hits: SearchHit[] } }
  | { event: "followups"; data: { questions: string[] } }
  | { event: "thinking"; data: { text: string } }
  | { event: "token"; data: { text: string } }
  | { event: "route"; data: RouteData }
  | { event: "confirmShare"; data: { request: number; count: number; label: string } }
  | { event: "consent"; data: { request: number } }
  | { event: "notice"; data: { text: string } }
  | { event: "replace"; data: { text: string } }
  | { event: "done"; data: { timings: unknown; stopped: boolean } };

export type AskEventName = AskEvent["event"];

/** The "data" of one kind of answer event. */
export type AskEventData<N extends AskEventName> = Extract<AskEvent, { event: N }>["data"];

export const ASK_EVENT_NAMES: readonly AskEventName[] = [
  "query",
  "sources",
  "followups",
  "thinking",
  "token",
  "route",
  "confirmShare",
  "consent",
  "notice",
  "replace",
  "done",
];

/** The broadcasts the page listens to, with their payloads. */
export interface BroadcastMap {
  "index-status": IndexStatus;
  "chat-model": ChatModelStatus;
}

export type BroadcastName = keyof BroadcastMap;
