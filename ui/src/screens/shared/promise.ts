// The rules of one promise as every screen that lists promises shows it (Promises, Today, the
// person and plan pages, the calendar's detail), and the first-pass gate they all wait for. Plain
// values only (times in seconds, as the back end sends them), so each is checked without a page.
import { dayLabel } from "../../answer/display";

/** The fields of a promise the list order and the row read. */
export interface PromiseLike {
  status: string;
  due: number | null;
  ts: number;
}

/**
 * Promise-derived content shows only once the status has arrived and the first pass is done
 * or was stopped by the user.
 */
export function gateOpen(status: { firstPassDone: boolean; stopped: boolean } | null | undefined): boolean {
  return !!status && (status.firstPassDone || status.stopped);
}

/** A reminder id links a promise unless it is missing, empty or "-". */
export function isLinked(reminderId: string | null | undefined): boolean {
  return !!reminderId && reminderId !== "-";
}

/** The name up to its first blank; "them" when there is no name. */
export function firstName(name: string | null | undefined): string {
  if (!name) return "them";
  const cut = name.indexOf(" ");
  return cut < 0 ? name : name.slice(0, cut);
}

export function isOverdue(p: PromiseLike, nowSeconds: number): boolean {
  return p.status !== "done" && p.due !== null && p.due < nowSeconds;
}

/** The unsure-promise flag: below 0.8 confidence and not done. */
export function needsCheck(p: { status: string; confidence: number | null }): boolean {
  return p.status !== "done" && p.confidence !== null && p.confidence < 0.8;
}

export function nudgeInstruction(text: string): string {
  return `Gently remind them about what they said they'd do: ${text}`;
}

export function updateInstruction(text: string, overdue: boolean): string {
  return (
    `Give them an update on what I promised: ${text}. ` +
    (overdue ? "It's late: apologise briefly and propose a new time [time]." : "Say when they'll have it.") +
    " Don't claim it's done."
  );
}

/** An error text as the screens show it: without a leading "Error: ". */
export function errorText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return text.startsWith("Error: ") ? text.slice("Error: ".length) : text;
}

/** The day of a due time, as "due {day}" shows it: the shared day label, which names later days
 *  "Tomorrow", a weekday within the week ahead, or a date. Times in milliseconds. */
export function dueDayLabel(t: number, now: number = Date.now()): string {
  return dayLabel(t, now);
}

/** "You promised", "{name} promised" or "They promised". */
export function promiseLabel(p: { direction: string | null; personName: string | null }): string {
  if (p.direction === "me") return "You promised";
  return `${p.personName || "They"} promised`;
}
