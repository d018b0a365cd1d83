// Pure rules of the calendar screen. Days are local calendar days (date-fns works in the local
// zone), so a day that gains or loses an hour is still one cell. Times from the back end are
// seconds; Date values here are local.

import {
  addDays,
  addHours,
  addMonths,
  differenceInCalendarDays,
  isSameMonth,
  startOfDay,
  startOfHour,
  startOfMonth,
  startOfWeek,
} from "date-fns";
import { clockText } from "../../answer/display";

export type Mode = "month" | "week";

export const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
] as const;

export const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] as const;

export function shortMonth(d: Date): string {
  return MONTHS[d.getMonth()].slice(0, 3);
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, "0");
}

/** "YYYY-MM-DD" of the local date. */
export function dayKey(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function dayKeyOfSeconds(seconds: number): string {
  return dayKey(new Date(seconds * 1000));
}

/** The local midnight of a day key. */
export function dayOfKey(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d);
}

function monday(d: Date): Date {
  return startOfWeek(d, { weekStartsOn: 1 });
}

/** The days the grid shows: 7 from the cursor's Monday, or 42 from the Monday before the 1st. */
export function shownDays(cursor: Date, mode: Mode): Date[] {
  const first = mode === "week" ? monday(cursor) : monday(startOfMonth(cursor));
  const count = mode === "week" ? 7 : 42;
  return Array.from({ length: count }, (_, i) => addDays(first, i));
}

const MARGIN_SECONDS = 1_209_600;

/** The range fetched for the shown days: 14 days' margin before, up to the end of the last day. */
export function fetchRange(days: readonly Date[]): { from: number; to: number } {
  const first = startOfDay(days[0]).getTime();
  const after = startOfDay(addDays(days[days.length - 1], 1)).getTime();
  return { from: Math.floor(first / 1000 - MARGIN_SECONDS), to: Math.ceil(after / 1000) };
}

/** The grid title of the cursor. */
export function title(cursor: Date, mode: Mode): string {
  if (mode === "month") return `${MONTHS[cursor.getMonth()]} ${cursor.getFullYear()}`;
  const days = shownDays(cursor, "week");
  const a = days[0];
  const b = days[6];
  if (a.getMonth() === b.getMonth()) {
    return `${a.getDate()}–${b.getDate()} ${MONTHS[b.getMonth()]} ${b.getFullYear()}`;
  }
  return `${a.getDate()} ${shortMonth(a)} – ${b.getDate()} ${shortMonth(b)} ${b.getFullYear()}`;
}

/** Previous (-1) or next (+1): a week, or the first of the neighbouring month. */
export function move(cursor: Date, mode: Mode, step: -1 | 1, today: Date): { cursor: Date; selected: Date } {
  if (mode === "week") {
    const next = addDays(cursor, 7 * step);
    return { cursor: next, selected: next };
  }
  const first = addMonths(startOfMonth(cursor), step);
  return { cursor: first, selected: isSameMonth(today, first) ? startOfDay(today) : first };
}

/** Month cells show at most 3 items (else 2 and a line); week cells at most 50 (else 49). */
export function cellLimit<T>(items: readonly T[], mode: Mode): { shown: T[]; more: number } {
  const max = mode === "month" ? 3 : 50;
  if (items.length <= max) return { shown: [...items], more: 0 };
  const keep = max - 1;
  return { shown: items.slice(0, keep), more: items.length - keep };
}

/** "{Mon} 1" on the first of a month, else the day number. */
export function cellLabel(d: Date): string {
  return d.getDate() === 1 ? `${shortMonth(d)} 1` : String(d.getDate());
}

/** An event colour only as "#" and six hex digits; anything else uses the accent. */
export function eventColor(color: string | null | undefined): string {
  return color && /^#[0-9a-fA-F]{6}$/.test(color) ? color : "var(--accent)";
}

// ---------------------------------------------------------------------------------------------
// Items and day buckets
// ---------------------------------------------------------------------------------------------

export interface EventLike {
  id: string;
  title: string;
  start: number;
  end: number | null;
  allDay: boolean;
  calendar: string;
  color: string | null;
  location: string | null;
}

export interface ReminderLike {
  id: string;
  title: string;
  due: number | null;
  allDay: boolean;
  completed: boolean;
  completedAt: number | null;
  flagged: boolean;
  priority: number;
  appleId: string | null;
}

export interface PromiseLike {
  id: number;
  due: number | null;
  status: string;
}

export const SCHEDULED = "Scheduled Reminders";

export type DayItem<E, R, P> =
  | { kind: "event"; event: E; allDay: boolean; first: boolean }
  | { kind: "reminder"; reminder: R }
  | { kind: "promise"; promise: P };

export interface BucketPrefs {
  reminders: boolean;
  promises: boolean;
  hidden: readonly string[];
}

const DAY_SECONDS = 86_400;

function sameTitle(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}

/** Reminders as drawn: a pending tick overrides the fetched completion. */
export function withPending<R extends ReminderLike>(
  reminders: readonly R[],
  pending: ReadonlyMap<string, boolean>,
  nowSeconds: number,
): R[] {
  return reminders.map((r) => {
    const want = pending.get(r.id);
    if (want === undefined) return r;
    return { ...r, completed: want, completedAt: want ? (r.completedAt ?? nowSeconds) : null };
  });
}

/** Drops the pending ticks that the fresh data now reports as done; others stay. */
export function settlePending(
  pending: ReadonlyMap<string, boolean>,
  reminders: readonly ReminderLike[],
): Map<string, boolean> {
  const next = new Map(pending);
  for (const r of reminders) {
    if (next.get(r.id) === r.completed) next.delete(r.id);
  }
  return next;
}

/** Items per day key: all-day events, timed events by start, reminders, promises. */
export function buckets<E extends EventLike, R extends ReminderLike, P extends PromiseLike>(
  events: readonly E[],
  reminders: readonly R[],
  promises: readonly P[],
  prefs: BucketPrefs,
): Map<string, DayItem<E, R, P>[]> {
  const hidden = new Set(prefs.hidden);
  const dueReminders = reminders.filter((r) => r.due !== null);
  const allDay = new Map<string, DayItem<E, R, P>[]>();
  const timed = new Map<string, { start: number; item: DayItem<E, R, P> }[]>();
  const rem = new Map<string, R[]>();
  const prom = new Map<string, DayItem<E, R, P>[]>();
  const push = <V>(m: Map<string, V[]>, k: string, v: V) => {
    const list = m.get(k);
    if (list) list.push(v);
    else m.set(k, [v]);
  };

  for (const e of events) {
    if (hidden.has(e.calendar)) continue;
    if (e.calendar === SCHEDULED) {
      if (!prefs.reminders) continue;
      const startKey = dayKeyOfSeconds(e.start);
      const twin = dueReminders.some((r) => sameTitle(r.title, e.title) && dayKeyOfSeconds(r.due!) === startKey);
      if (twin) continue;
    }
    const startMs = e.start * 1000;
    const endMs = e.end !== null && e.end > e.start ? e.end * 1000 : startMs + 1;
    const long = e.end !== null && e.end - e.start >= DAY_SECONDS;
    let day = startOfDay(new Date(startMs));
    for (let i = 0; i < 60 && day.getTime() < endMs; i++, day = addDays(day, 1)) {
      const key = dayKey(day);
      const isAllDay = e.allDay || i > 0 || long;
      const item: DayItem<E, R, P> = { kind: "event", event: e, allDay: isAllDay, first: i === 0 };
      if (isAllDay) push(allDay, key, item);
      else push(timed, key, { start: e.start, item });
    }
  }
  if (prefs.reminders) {
    for (const r of dueReminders) push(rem, dayKeyOfSeconds(r.due!), r);
  }
  if (prefs.promises) {
    for (const p of promises) {
      if (p.due !== null) push(prom, dayKeyOfSeconds(p.due), { kind: "promise", promise: p });
    }
  }

  const out = new Map<string, DayItem<E, R, P>[]>();
  const keys = new Set([...allDay.keys(), ...timed.keys(), ...rem.keys(), ...prom.keys()]);
  for (const key of keys) {
    const t = (timed.get(key) ?? []).sort((a, b) => a.start - b.start).map((x) => x.item);
    const r = (rem.get(key) ?? [])
      .sort((a, b) => Number(a.completed) - Number(b.completed) || a.due! - b.due!)
      .map((reminder): DayItem<E, R, P> => ({ kind: "reminder", reminder }));
    out.set(key, [...(allDay.get(key) ?? []), ...t, ...r, ...(prom.get(key) ?? [])]);
  }
  return out;
}

/** Reminders kept in the rail lists: open ones, and those ticked during this visit. */
function counts(r: ReminderLike, tickedThisVisit: ReadonlySet<string>): boolean {
  return !r.completed || tickedThisVisit.has(r.id);
}

export function overdueReminders<R extends ReminderLike>(
  reminders: readonly R[],
  tickedThisVisit: ReadonlySet<string>,
  today: Date,
): R[] {
  const midnight = startOfDay(today).getTime() / 1000;
  return reminders
    .filter((r) => counts(r, tickedThisVisit) && r.due !== null && r.due < midnight)
    .sort((a, b) => a.due! - b.due!);
}

export function undatedReminders<R extends ReminderLike>(
  reminders: readonly R[],
  tickedThisVisit: ReadonlySet<string>,
): R[] {
  return reminders
    .filter((r) => counts(r, tickedThisVisit) && r.due === null)
    .sort((a, b) => Number(b.flagged) - Number(a.flagged) || b.priority - a.priority);
}

/** Calendar names for the rail, in the locale's order, each with its first event's colour. */
export function calendarList(events: readonly EventLike[], locale?: string): { name: string; color: string }[] {
  const seen = new Map<string, string>();
  for (const e of events) {
    if (e.calendar === SCHEDULED || seen.has(e.calendar)) continue;
    seen.set(e.calendar, eventColor(e.color));
  }
  const collator = new Intl.Collator(locale);
  return [...seen.entries()].sort((a, b) => collator.compare(a[0], b[0])).map(([name, color]) => ({ name, color }));
}

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

function fmt(locale: string | undefined, options: Intl.DateTimeFormatOptions) {
  return new Intl.DateTimeFormat(locale, options);
}

export function longDate(d: Date, locale?: string): string {
  return fmt(locale, { weekday: "long", day: "numeric", month: "long" }).format(d);
}

export function longDateWithYear(d: Date, locale?: string): string {
  return fmt(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" }).format(d);
}

/** A time of day, the same on chips, when-lines and the agenda as everywhere else in the
 *  interface: the locale's numeric hour (12- or 24-hour as it has it) and two-digit minute. */
export function clock(d: Date, locale?: string): string {
  return locale === undefined ? clockText(d) : fmt(locale, { hour: "numeric", minute: "2-digit" }).format(d);
}

export const agendaClock = clock;

export function shortDayMonth(d: Date, locale?: string): string {
  return fmt(locale, { day: "numeric", month: "short" }).format(d);
}

export function shortWeekdayDayMonth(d: Date, locale?: string): string {
  return fmt(locale, { weekday: "short", day: "numeric", month: "short" }).format(d);
}

export function dayMonth(d: Date, locale?: string): string {
  return fmt(locale, { day: "numeric", month: "long" }).format(d);
}

/** The detail's when-line of an event. */
export function whenLine(e: Pick<EventLike, "start" | "end" | "allDay">, locale?: string): string {
  const start = new Date(e.start * 1000);
  const head = longDateWithYear(start, locale);
  if (e.allDay) {
    if (e.end !== null && e.end - e.start > DAY_SECONDS) {
      return `${head} – ${dayMonth(new Date((e.end - 1) * 1000), locale)}`;
    }
    return `${head} · all day`;
  }
  let line = `${head} · ${clock(start, locale)}`;
  if (e.end !== null) line += ` – ${clock(new Date(e.end * 1000), locale)}`;
  return line;
}

export function eventTooltip(e: Pick<EventLike, "title" | "location" | "calendar">): string {
  return e.location ? `${e.title} · ${e.location} · ${e.calendar}` : `${e.title} · ${e.calendar}`;
}

/** One "!" per priority level, drawn before a reminder's title. */
export function priorityMarks(priority: number): string {
  return "!".repeat(Math.max(0, Math.min(priority, 3)));
}

/** A reminder shows late when its due time has passed and it is not all-day. */
export function reminderLate(r: ReminderLike, nowSeconds: number): boolean {
  return !r.allDay && r.due !== null && r.due < nowSeconds;
}

export function promiseChipText(p: { direction: string | null; personName: string | null; text: string }): string {
  if (p.direction === "them" && p.personName) {
    const first = p.personName.split(" ")[0];
    return `${first}: ${p.text}`;
  }
  return p.text;
}

export function prepareQuestion(e: Pick<EventLike, "title" | "start">, locale?: string): string {
  return (
    `What do I know about "${e.title}" on ${longDateWithYear(new Date(e.start * 1000), locale)}` +
    `? Anything I should prepare or remember?`
  );
}

export function reminderQuestion(title: string): string {
  return `What do my notes and messages say about "${title}"?`;
}

export function tickError(title: string): string {
  return `“${title}” can't be ticked from Quillet; tick it in Reminders.`;
}

/** The detail line of a reminder's due time and completion. */
export function reminderDueLine(r: ReminderLike, locale?: string): string {
  let line: string;
  if (r.due === null) line = "No date";
  else {
    const due = new Date(r.due * 1000);
    line = `Due ${longDate(due, locale)}`;
    if (!r.allDay) line += ` at ${clock(due, locale)}`;
  }
  if (r.completed && r.completedAt !== null) line += ` · done ${shortDayMonth(new Date(r.completedAt * 1000), locale)}`;
  return line;
}

export function reminderListLine(r: { list: string; flagged: boolean; priority: number }): string {
  let line = r.list;
  if (r.flagged) line += " · flagged";
  if (r.priority === 3) line += " · high priority";
  else if (r.priority === 2) line += " · medium priority";
  return line;
}

export function promiseWhoLine(
  p: { direction: string | null; personName: string | null; due: number | null },
  locale?: string,
): string {
  let line =
    p.direction === "them" ? `${p.personName || "Someone"} promised you` : `You promised ${p.personName || "someone"}`;
  if (p.due !== null) line += ` · due ${shortWeekdayDayMonth(new Date(p.due * 1000), locale)}`;
  return line;
}

// ---------------------------------------------------------------------------------------------
// Prefills
// ---------------------------------------------------------------------------------------------

/** A time field value "HH:MM". */
export function hhmm(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/**
 * A new event on a day: today at the next whole hour after now, other days at 09:00 local time
 * (the wall clock, so a day that gains or loses an hour still starts at nine).
 */
export function newEventStart(day: Date, now: Date): Date {
  if (differenceInCalendarDays(day, now) === 0) return addHours(startOfHour(now), 1);
  const d = startOfDay(day);
  d.setHours(9, 0, 0, 0);
  return d;
}

/** Add to Reminders' due text of one hour before an event's start (a local date). */
export function remindMeDue(startSeconds: number): string {
  return dayKey(new Date(startSeconds * 1000 - 3_600_000));
}

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

export type KeyAction = "previous" | "next" | "today" | "close" | null;

/** The grid's keys, ignored with a modifier held, in a field or choice, or under a dialog. */
export function keyAction(
  e: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean },
  targetTag: string | null,
  targetEditable: boolean,
  dialogOpen: boolean,
): KeyAction {
  if (dialogOpen || e.metaKey || e.ctrlKey || e.altKey) return null;
  const tag = (targetTag ?? "").toUpperCase();
  if (targetEditable || tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return null;
  switch (e.key) {
    case "ArrowLeft":
      return "previous";
    case "ArrowRight":
      return "next";
    case "t":
    case "T":
      return "today";
    case "Escape":
      return "close";
    default:
      return null;
  }
}
