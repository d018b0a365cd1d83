// Display rules shared by every screen: dates, source names, person names and initials.
// All times are in the user's locale and time zone; "today" and the days before it are
// measured from local midnights, so a day next to a clock change is still named right.
import { parseISO, startOfDay, subDays } from "date-fns";

/** A passage as the screens draw it (the fields of a search hit this module reads). */
export interface PassageLike {
  path: string;
  source: string;
  title: string;
  heading: string;
  content: string;
  distance: number;
  timestamp: number | null;
}

/** A timeline excerpt as the person and plan pages receive it. */
export interface TimelineItemLike {
  path: string;
  source: string;
  heading: string;
  content: string;
  ts: number;
  mention: boolean;
}

const SOURCE_LABELS: Record<string, string> = {
  notes: "Documents",
  whatsapp: "WhatsApp",
  imessage: "Messages",
  mail: "Mail",
  calendar: "Calendar",
  reminders: "Reminders",
};

export function sourceLabel(source: string): string {
  return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : source;
}

// Formatters are costly to make and the page's locale and zone do not change, so each kind is
// made once.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(key: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, f);
  }
  return f;
}

function timeText(t: number): string {
  return formatter("time", { hour: "2-digit", minute: "2-digit" }).format(t);
}

/** "Today 09:05", "Yesterday 23:59", "Mon 10:00", "5 Mar" or "5 Mar 2025". */
export function dateLabel(t: number, now: number = Date.now()): string {
  const midnight = startOfDay(now).getTime();
  if (t >= midnight) return `Today ${timeText(t)}`;
  if (t >= subDays(midnight, 1).getTime()) return `Yesterday ${timeText(t)}`;
  if (t >= subDays(midnight, 6).getTime()) {
    const day = formatter("weekday", { weekday: "short" }).format(t);
    return `${day} ${timeText(t)}`;
  }
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  return sameYear
    ? formatter("date", { day: "numeric", month: "short" }).format(t)
    : formatter("date-year", { day: "numeric", month: "short", year: "numeric" }).format(t);
}

/** The date label without its time: "Today", "Yesterday", a weekday or a date. */
export function dayLabel(t: number, now: number = Date.now()): string {
  const label = dateLabel(t, now);
  const m = /\s\d{1,2}:\d{2}/.exec(label);
  return m ? label.slice(0, m.index) : label;
}

/** Parses a date or date-time text; a blank between date and time counts as "T". A bare date
 *  is local midnight. Null when the text cannot be read. */
export function parseLocal(text: string): number | null {
  const d = parseISO(text.trim().replace(/^(\d{4}-\d{2}-\d{2}) (?=\d)/, "$1T"));
  const t = d.getTime();
  return Number.isNaN(t) ? null : t;
}

export function relativeTime(value: number | string | null, now: number = Date.now()): string {
  if (value === null) return "never";
  let t: number;
  if (typeof value === "number") {
    t = value;
  } else {
    const parsed = parseLocal(value);
    if (parsed === null) return value;
    t = parsed;
  }
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return dateLabel(t, now);
}

/** Elapsed milliseconds as seconds with one decimal: "2.4 s". */
export function elapsed(ms: number): string {
  return `${(Math.max(0, ms) / 1000).toFixed(1)} s`;
}

// Letters (with the marks that belong to them) and digits of any script, as person keys are made.
const NOT_NAME_CHAR = /[^\p{Alphabetic}\p{N}\s]/gu;

export { initials } from "../lib/text";

/** A name reduced the way person keys are: letters and digits, single spaces, lower case. */
export function reduceName(name: string): string {
  return name
    .replace(NOT_NAME_CHAR, "")
    .split(/\s+/u)
    .filter((w) => w !== "")
    .join(" ")
    .toLowerCase();
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** "WhatsApp · 12 Mar · …" or "Chat with Anna" → "Anna"; "Mail: Subject" → "Subject". */
export function conversationName(heading: string): string {
  const cut = heading.indexOf(" · ");
  const head = cut >= 0 ? heading.slice(0, cut) : heading;
  const w = head.indexOf(" with ");
  if (w >= 0) return head.slice(w + " with ".length).trim();
  const c = head.indexOf(": ");
  if (c >= 0) return head.slice(c + 2).trim();
  return head.trim();
}

export function passageTitle(p: Pick<PassageLike, "source" | "title" | "heading">): string {
  if (p.source === "notes") return p.heading !== "" ? p.heading : p.title;
  const name = conversationName(p.heading);
  return name !== "" ? name : p.title;
}

/** The distinct titles of a list of passages, in order of first appearance. */
export function distinctTitles(hits: readonly PassageLike[]): string[] {
  return [...new Set(hits.map(passageTitle))];
}

/** Match figure in whole percent; a distance above 1 gives 0, never less. */
export function matchFigure(distance: number): number {
  return Math.max(0, Math.round((1 - distance) * 100));
}

export function timelinePassage(item: TimelineItemLike): PassageLike {
  return {
    path: item.path,
    source: item.source,
    title: item.heading,
    heading: item.heading,
    content: item.content,
    distance: 0,
    timestamp: item.ts,
  };
}

/** The line under a source card's title. */
export function subLine(p: PassageLike, now: number = Date.now()): string {
  if (p.source === "notes") return fileName(p.path);
  const parts = p.heading.split(" · ");
  const label = sourceLabel(p.source) + (p.heading.includes(" group with ") ? " group" : "");
  const when = p.timestamp !== null ? dateLabel(p.timestamp * 1000, now) : (parts[1] ?? "");
  const mail = p.source === "mail" ? parts.slice(2).join(" · ") : "";
  return [label, when, mail].filter((s) => s !== "").join(" · ");
}

export interface TimelineRun<T> {
  day: string;
  items: T[];
}

/** Groups excerpts, in the order received, into runs of consecutive items with the same day. */
export function timelineRuns<T extends { ts: number }>(items: readonly T[], now: number = Date.now()): TimelineRun<T>[] {
  const runs: TimelineRun<T>[] = [];
  for (const item of items) {
    const day = dayLabel(item.ts * 1000, now);
    const last = runs[runs.length - 1];
    if (last && last.day === day) last.items.push(item);
    else runs.push({ day, items: [item] });
  }
  return runs;
}
