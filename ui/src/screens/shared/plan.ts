// The rules of a plan's next step as Today and the plans screens both show it: whether the step
// is still live, its time label, and what Add to Calendar gets from it.
import { differenceInCalendarDays } from "date-fns";
import { clockText } from "../../answer/display";

export interface NextLike {
  ts: number;
  allDay: boolean;
  what: string;
}

export interface TopicLike {
  status: string;
  next: NextLike | null;
}

const DAY = 86_400;

/** A plan's step is live while the plan is not done and the step is at most a day old. */
export function liveNext<T extends TopicLike>(t: T, nowSeconds: number): boolean {
  return t.status !== "done" && t.next !== null && t.next.ts >= nowSeconds - DAY;
}

/** "Today", "Tomorrow" or a short date, with ", " and the time unless the step is all-day. */
export function stepLabel(next: Pick<NextLike, "ts" | "allDay">, now: Date, locale?: string): string {
  const at = new Date(next.ts * 1000);
  const diff = differenceInCalendarDays(at, now);
  const day =
    diff === 0
      ? "Today"
      : diff === 1
        ? "Tomorrow"
        : new Intl.DateTimeFormat(locale, { weekday: "short", day: "numeric", month: "short" }).format(at);
  if (next.allDay) return day;
  const time = locale === undefined ? clockText(at) : new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(at);
  return `${day}, ${time}`;
}

export interface PlanLike {
  title: string;
  summary: string | null;
  next: { ts: number; allDay: boolean; what: string } | null;
}

/** What Add to Calendar gets from a plan: the step, its time and the plan's summary. */
export function calendarPrefill(p: PlanLike): { title: string; ts: number; allDay: boolean; notes: string | null } | null {
  if (!p.next) return null;
  const title = p.next.what === p.title ? p.title : `${p.next.what} · ${p.title}`;
  return { title, ts: p.next.ts, allDay: p.next.allDay, notes: p.summary };
}
