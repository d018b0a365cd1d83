// Pure rules of the promises screen: the first pass's progress and banners, the list's order and
// the track record. The rules of one promise, which other screens show too, are in
// ../shared/promise. Everything here takes plain values (times in seconds, as the back end sends
// them) so it can be checked without a page.

import type { PromiseLike } from "../shared/promise";

/** The fields of an extraction status the screens read. */
export interface StatusLike {
  done: number;
  total: number;
  paused: string | null;
  firstPassDone: boolean;
  etaSeconds: number | null;
  days: number;
  shownDays: number;
  stopped: boolean;
}

export function percentage(status: Pick<StatusLike, "done" | "total">): number {
  if (status.total <= 0) return 0;
  return Math.floor((status.done / status.total) * 100);
}

/**
 * What the list depends on: the span shown, whether the extractor is stopped, and whether the
 * pass has completed. The list is fetched again whenever this changes.
 */
export function statusKey(status: StatusLike | null | undefined): string {
  if (!status) return "none";
  const span = status.stopped ? status.days : status.shownDays;
  return `${span}|${status.stopped ? 1 : 0}|${status.done >= status.total ? 1 : 0}`;
}

/** "year", "day" or "{n} days". */
export function span(days: number): string {
  if (days >= 365) return "year";
  if (days === 1) return "day";
  return `${days} days`;
}

/** The remaining time of an estimate, or null when there is none. */
export function timeLeft(etaSeconds: number | null | undefined): string | null {
  if (etaSeconds === null || etaSeconds === undefined) return null;
  if (etaSeconds < 90) return "about a minute left";
  if (etaSeconds < 3600) return `about ${Math.round(etaSeconds / 60)} min left`;
  return `about ${(etaSeconds / 3600).toFixed(1)} h left`;
}

function rank(p: PromiseLike, nowSeconds: number): number {
  if (p.status === "done") return 3;
  if (p.due === null) return 2;
  return p.due < nowSeconds ? 0 : 1;
}

/** Overdue first, then due later, then without due time, then done; by due, then newest. */
export function orderPromises<T extends PromiseLike>(list: readonly T[], nowSeconds: number): T[] {
  return [...list].sort((a, b) => {
    const r = rank(a, nowSeconds) - rank(b, nowSeconds);
    if (r !== 0) return r;
    const ad = a.due ?? Number.POSITIVE_INFINITY;
    const bd = b.due ?? Number.POSITIVE_INFINITY;
    if (ad !== bd) return ad < bd ? -1 : 1;
    return b.ts - a.ts;
  });
}

export interface RecordLike {
  kept: number;
  keptWithDue: number;
  onTime: number;
  open: number;
  overdue: number;
  closedForYou: number;
  owedKept: number;
  owedOpen: number;
  days: number;
}

export interface RecordCell {
  number: string;
  caption: string;
  highlight: boolean;
}

/** The cells of the record strip, or null when there is nothing to show. */
export function recordCells(r: RecordLike): RecordCell[] | null {
  if (r.kept + r.open === 0 && r.owedKept + r.owedOpen === 0) return null;
  const cells: RecordCell[] = [{ number: `${r.kept}/${r.kept + r.open}`, caption: "promises kept", highlight: false }];
  if (r.keptWithDue > 0) {
    cells.push({ number: `${Math.round((r.onTime / r.keptWithDue) * 100)}%`, caption: "on time", highlight: false });
  }
  cells.push({ number: String(r.overdue), caption: "overdue", highlight: r.overdue > 0 });
  if (r.closedForYou > 0) cells.push({ number: String(r.closedForYou), caption: "closed for you", highlight: false });
  cells.push({ number: String(r.owedOpen), caption: "owed to you", highlight: false });
  return cells;
}

export function emptyListText(direction: "me" | "them"): string {
  return (
    (direction === "me" ? "Nothing you've promised is open." : "No one owes you anything right now.") +
    " Quillet finds promises in your recent chats and mail as it reads them."
  );
}

/** The statuses that tell which model could read conversations for promises. */
export interface ModelInputs {
  health: { chat: boolean; cloudOnly: boolean } | null;
  cloud: { provider: string | null } | null;
  ai: { apple: { available: boolean }; settings: { choice: string | null } } | null;
}

/**
 * Which model finding promises lacks, or null when one can read (or it is not yet known): the
 * extractor reads with the local chat model, else with Apple's on-device model when that is the
 * choice and available, and a cloud-only machine with its connected cloud model.
 */
export function missingPromiseModel({ health, cloud, ai }: ModelInputs): "local" | "cloud" | null {
  if (!health) return null;
  if (health.cloudOnly) return cloud !== null && cloud.provider === null ? "cloud" : null;
  if (health.chat) return null;
  if (ai === null) return null;
  const choice = ai.settings.choice;
  if (ai.apple.available && (choice === null || choice === "apple")) return null;
  return "local";
}

/** What the screen says in place of an empty list while no model can find promises. */
export function noModelText(missing: "local" | "cloud"): string {
  return missing === "cloud"
    ? "Finding promises needs a model, and this Mac reads them with a cloud model. Connect one, and Quillet finds the promises in the conversations you let it read."
    : "Finding promises needs a model, and the model on this Mac isn't running. Connect one, and Quillet finds the promises in your recent chats and mail.";
}

/** The line under the list about unsure promises hidden, or null when none are hidden. */
export function hiddenLine(q: { hidingUnsure: boolean; hidden: number }): string | null {
  if (!q.hidingUnsure || q.hidden <= 0) return null;
  const one = q.hidden === 1;
  return (
    `${q.hidden} less certain ${one ? "promise is" : "promises are"} hidden, because you dismissed most like ` +
    `${one ? "it" : "them"}. They come back if you start keeping them.`
  );
}

export function remindersOnNote(added: number): string {
  return added > 0 ? `Added ${added} to Reminders → Quillet.` : "On. New promises you make go to Reminders → Quillet.";
}

export const SCAN_CHOICES = [5, 30, 90, 365] as const;

export function scanChoiceLabel(days: number): string {
  return days === 365 ? "1 year" : `${days} days`;
}

/** "{pct}%", then " · " and the pause reason or the time left when there is one, as the first-pass panel shows it. */
export function firstPassProgress(s: StatusLike): string {
  const more = s.paused ?? timeLeft(s.etaSeconds);
  return more ? `${percentage(s)}% · ${more}` : `${percentage(s)}%`;
}

export type ScanBanner = { kind: "reading"; text: string } | { kind: "stopped"; text: string } | null;

/** The banner above the range line: a further pass reading, or a stopped, incomplete pass. */
export function scanBanner(s: StatusLike): ScanBanner {
  if (s.firstPassDone && s.days > s.shownDays && !s.stopped) {
    let text = `Reading the last ${span(s.days)} · ${percentage(s)}% `;
    if (s.paused) text += `· ${s.paused}`;
    else {
      const left = timeLeft(s.etaSeconds);
      if (left) text += `· ${left}`;
    }
    return { kind: "reading", text };
  }
  if (s.stopped && s.done < s.total) {
    return {
      kind: "stopped",
      text: `Stopped at ${percentage(s)}% of the last ${span(s.days)} · showing what was found`,
    };
  }
  return null;
}

export function rangeLine(s: StatusLike): string {
  if (s.stopped && s.done < s.total) return "Showing what was found so far.";
  return `Showing promises from the last ${span(s.stopped ? s.days : s.shownDays)}.`;
}
