// Pure rules of the Today screen: the greeting, the summary line, going-quiet wording and the plan
// steps of the coming two weeks. A step's own rules, which the plans screens share, are in
// ../shared/plan.

import { liveNext, type TopicLike } from "../shared/plan";

export function greeting(now: Date, profileName: string | null | undefined): string {
  const h = now.getHours();
  const word = h < 12 ? "Good morning" : h < 18 ? "Good afternoon" : "Good evening";
  const first = (profileName ?? "").trim().split(/\s+/)[0];
  return first ? `${word}, ${first}` : word;
}

export function headDate(now: Date, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { weekday: "long", day: "numeric", month: "long" }).format(now);
}

export interface SummaryInput {
  eventsToday: number;
  due: number;
  waiting: number;
  kept: number;
  open: number;
}

/** The summary under the greeting; promise parts only once the first-pass gate is open. */
export function summaryLine(s: SummaryInput, gateOpen: boolean): string {
  const parts = [
    s.eventsToday > 0
      ? `${s.eventsToday} ${s.eventsToday === 1 ? "event" : "events"} today`
      : "Nothing on your calendar today",
  ];
  if (gateOpen && s.due > 0) parts.push(`${s.due} promise${s.due === 1 ? "" : "s"} due`);
  if (s.waiting > 0) parts.push(`${s.waiting} waiting on your reply`);
  if (gateOpen && s.kept + s.open > 0) parts.push(`${s.kept} of ${s.kept + s.open} promises kept this month`);
  return parts.join(" · ");
}

export function goingQuietLine(usualDays: number, sinceDays: number): string {
  const every = usualDays <= 1 ? "day" : `${Math.round(usualDays)} days`;
  return `You usually talk every ${every} · it's been ${sinceDays} days`;
}

const TWO_WEEKS = 1_209_600;

/** The plans whose live step falls before two weeks from now, the first 4 as received. */
export function comingUp<T extends TopicLike>(topics: readonly T[], nowSeconds: number): T[] {
  return topics.filter((t) => liveNext(t, nowSeconds) && t.next!.ts < nowSeconds + TWO_WEEKS).slice(0, 4);
}

export const CHECK_IN = "Check in with them warmly; we haven't talked in a while. Pick up from where we left off.";
export const ASK_TODAY = "What should I know about today?";

/** "Last: “…”" and " · {date}" of a person's last message. */
export function lastMessageLine(lastMessage: string, dateLabel: string | null): string {
  return `Last: “${lastMessage}”` + (dateLabel ? ` · ${dateLabel}` : "");
}
