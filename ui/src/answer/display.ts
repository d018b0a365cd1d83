// Display rules shared by every screen: dates, source names, person names and initials.
// All times are in the user's locale and time zone; "today" and the days before it are
// measured from local midnights, so a day next to a clock change is still named right.
import { addDays, parseISO, startOfDay, subDays } from "date-fns";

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

/**
 * A time of day as the whole interface writes it: the locale's own hour (12- or 24-hour, as the
 * locale has it) and two-digit minute, "7:50 PM" or "19:50". Takes milliseconds or a date.
 */
export function clockText(t: number | Date): string {
  return formatter("time", { hour: "numeric", minute: "2-digit" }).format(t);
}

/** A "H:MM" or "HH:MM" text of a 24-hour clock (as chat passages carry it) in the interface's
 *  form; any other text comes back as it is. */
export function clockOfText(text: string): string {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return text;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return text;
  return clockText(new Date(2000, 0, 1, h, min));
}

/**
 * The day of a time: "Today", "Yesterday" or a short weekday within the week before, and ahead
 * of today "Tomorrow" or a short weekday within the week after; else the locale's day and short
 * month, with the year when it is not this year's. `near` says whether the label is one of the
 * named days, which carry a time of day in `dateLabel`.
 */
function dayOf(t: number, now: number): { label: string; near: boolean } {
  const midnight = startOfDay(now).getTime();
  const tomorrow = startOfDay(addDays(now, 1)).getTime();
  if (t >= tomorrow) {
    if (t < startOfDay(addDays(now, 2)).getTime()) return { label: "Tomorrow", near: true };
    if (t < startOfDay(addDays(now, 7)).getTime()) return { label: formatter("weekday", { weekday: "short" }).format(t), near: true };
  } else {
    if (t >= midnight) return { label: "Today", near: true };
    if (t >= subDays(midnight, 1).getTime()) return { label: "Yesterday", near: true };
    if (t >= subDays(midnight, 6).getTime()) return { label: formatter("weekday", { weekday: "short" }).format(t), near: true };
  }
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  const label = sameYear
    ? formatter("date", { day: "numeric", month: "short" }).format(t)
    : formatter("date-year", { day: "numeric", month: "short", year: "numeric" }).format(t);
  return { label, near: false };
}

/** "Today 9:05 AM", "Yesterday 11:59 PM", "Tomorrow 7:00 PM", "Mon 10:00 AM", "Mar 5" or
 *  "Mar 5, 2025" (in the locale's forms). Times in milliseconds. */
export function dateLabel(t: number, now: number = Date.now()): string {
  const day = dayOf(t, now);
  return day.near ? `${day.label} ${clockText(t)}` : day.label;
}

/** The date label without its time: "Today", "Yesterday", "Tomorrow", a weekday or a date. */
export function dayLabel(t: number, now: number = Date.now()): string {
  return dayOf(t, now).label;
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
