import { describe, expect, it } from "vitest";
import {
  emptyListText,
  firstPassProgress,
  hiddenLine,
  missingPromiseModel,
  noModelText,
  orderPromises,
  percentage,
  rangeLine,
  recordCells,
  remindersOnNote,
  scanBanner,
  scanChoiceLabel,
  span,
  statusKey,
  timeLeft,
  type StatusLike,
} from "../../../src/screens/promises/rules";
import {
  dueDayLabel,
  errorText,
  firstName,
  gateOpen,
  isLinked,
  needsCheck,
  nudgeInstruction,
  updateInstruction,
} from "../../../src/screens/shared/promise";
import { latest, takeLatest } from "../../../src/screens/shared/latest";

const status = (over: Partial<StatusLike> = {}): StatusLike => ({
  done: 0,
  total: 0,
  paused: null,
  firstPassDone: false,
  etaSeconds: null,
  days: 30,
  shownDays: 30,
  stopped: false,
  ...over,
});

describe("first-pass gate and status key", () => {
  it("opens only on an arrived status that finished or was stopped", () => {
    expect(gateOpen(null)).toBe(false);
    expect(gateOpen(status())).toBe(false);
    expect(gateOpen(status({ firstPassDone: true }))).toBe(true);
    expect(gateOpen(status({ stopped: true }))).toBe(true);
  });

  it("percentage rounds down and is 0 without a total", () => {
    expect(percentage({ done: 0, total: 0 })).toBe(0);
    expect(percentage({ done: 2, total: 3 })).toBe(66);
    expect(percentage({ done: 199, total: 200 })).toBe(99);
  });

  it("changes with the shown span, stopping and completing, not with progress", () => {
    const base = status({ done: 3, total: 10, days: 90, shownDays: 30 });
    const k = statusKey(base);
    expect(statusKey({ ...base, done: 4 })).toBe(k);
    expect(statusKey({ ...base, etaSeconds: 100 })).toBe(k);
    expect(statusKey({ ...base, shownDays: 90 })).not.toBe(k);
    expect(statusKey({ ...base, done: 10 })).not.toBe(k);
    // Stopped shows `days`, so stopping changes the span as well as the flag.
    expect(statusKey({ ...base, stopped: true })).not.toBe(k);
    expect(statusKey({ ...base, stopped: true, days: 30 })).not.toBe(statusKey({ ...base, stopped: true }));
  });
});

describe("spans and time left", () => {
  it.each([
    [1, "day"],
    [5, "5 days"],
    [30, "30 days"],
    [364, "364 days"],
    [365, "year"],
    [400, "year"],
  ])("span(%i) = %s", (d, text) => expect(span(d)).toBe(text));

  it.each([
    [null, null],
    [0, "about a minute left"],
    [89, "about a minute left"],
    [90, "about 2 min left"],
    [149, "about 2 min left"],
    [150, "about 3 min left"],
    [3599, "about 60 min left"],
    [3600, "about 1.0 h left"],
    [5400, "about 1.5 h left"],
  ])("timeLeft(%s) = %s", (s, text) => expect(timeLeft(s)).toBe(text));

  it("labels 365 days as a year in the choice", () => {
    expect(scanChoiceLabel(365)).toBe("1 year");
    expect(scanChoiceLabel(90)).toBe("90 days");
  });
});

describe("list order", () => {
  const now = 1_000_000;
  const p = (id: number, status: string, due: number | null, ts: number) => ({ id, status, due, ts });
  it("puts overdue, then due, then undated, then done; by due, then newest", () => {
    const list = [
      p(1, "done", now - 500, 10),
      p(2, "open", null, 5),
      p(3, "open", now + 100, 1),
      p(4, "open", now - 10, 1),
      p(5, "open", now - 100, 1),
      p(6, "open", null, 9),
      p(7, "open", now + 100, 7),
      p(8, "done", null, 99),
      p(9, "open", now, 1), // due exactly now is not overdue
    ];
    expect(orderPromises(list, now).map((x) => x.id)).toEqual([5, 4, 9, 7, 3, 6, 2, 1, 8]);
  });
});

describe("row rules", () => {
  it("treats null, empty and '-' reminder ids as not linked", () => {
    expect([null, undefined, "", "-", "x-1"].map(isLinked)).toEqual([false, false, false, false, true]);
  });

  it.each([
    [0.8, "open", false],
    [0.79, "open", true],
    [0.1, "done", false],
    [null, "open", false],
  ])("confidence %s (%s) needs checking: %s", (confidence, st, want) =>
    expect(needsCheck({ confidence, status: st })).toBe(want),
  );

  it("takes the first name up to the first blank, 'them' without a name", () => {
    expect(firstName("Ana María López")).toBe("Ana");
    expect(firstName("Bo")).toBe("Bo");
    expect(firstName(null)).toBe("them");
    expect(firstName("")).toBe("them");
  });

  it("writes the Nudge and Update instructions", () => {
    expect(nudgeInstruction("send the deck")).toBe("Gently remind them about what they said they'd do: send the deck");
    expect(updateInstruction("send the deck", false)).toBe(
      "Give them an update on what I promised: send the deck. Say when they'll have it. Don't claim it's done.",
    );
    expect(updateInstruction("send the deck", true)).toBe(
      "Give them an update on what I promised: send the deck. It's late: apologise briefly and propose a new time [time]. Don't claim it's done.",
    );
  });

  it("strips one leading 'Error: ' from failures", () => {
    expect(errorText("Error: Reminders refused")).toBe("Reminders refused");
    expect(errorText("Reminders refused")).toBe("Reminders refused");
    expect(errorText(new Error("Error: Error: twice"))).toBe("Error: twice");
  });
});

describe("record strip", () => {
  const rec = {
    kept: 0,
    keptWithDue: 0,
    onTime: 0,
    open: 0,
    overdue: 0,
    closedForYou: 0,
    owedKept: 0,
    owedOpen: 0,
    days: 90,
  };
  it("is hidden with nothing kept, open or owed", () => {
    expect(recordCells(rec)).toBeNull();
    expect(recordCells({ ...rec, owedKept: 1 })).not.toBeNull();
  });

  it("shows on-time only with kept promises that had a due time", () => {
    expect(recordCells({ ...rec, kept: 2, open: 1 })).toEqual([
      { number: "2/3", caption: "promises kept", highlight: false },
      { number: "0", caption: "overdue", highlight: false },
      { number: "0", caption: "owed to you", highlight: false },
    ]);
    expect(recordCells({ ...rec, kept: 3, keptWithDue: 3, onTime: 2, open: 1, overdue: 1, closedForYou: 2, owedOpen: 4 }))
      .toEqual([
        { number: "3/4", caption: "promises kept", highlight: false },
        { number: "67%", caption: "on time", highlight: false },
        { number: "1", caption: "overdue", highlight: true },
        { number: "2", caption: "closed for you", highlight: false },
        { number: "4", caption: "owed to you", highlight: false },
      ]);
  });
});

describe("screen texts", () => {
  it("words the empty lists, the hidden line and the Reminders note", () => {
    expect(emptyListText("me")).toBe(
      "Nothing you've promised is open. Quillet finds promises in your recent chats and mail as it reads them.",
    );
    expect(emptyListText("them")).toBe(
      "No one owes you anything right now. Quillet finds promises in your recent chats and mail as it reads them.",
    );
    expect(hiddenLine({ hidingUnsure: true, hidden: 0 })).toBeNull();
    expect(hiddenLine({ hidingUnsure: false, hidden: 3 })).toBeNull();
    expect(hiddenLine({ hidingUnsure: true, hidden: 1 })).toBe(
      "1 less certain promise is hidden, because you dismissed most like it. They come back if you start keeping them.",
    );
    expect(hiddenLine({ hidingUnsure: true, hidden: 2 })).toBe(
      "2 less certain promises are hidden, because you dismissed most like them. They come back if you start keeping them.",
    );
    expect(remindersOnNote(0)).toBe("On. New promises you make go to Reminders → Quillet.");
    expect(remindersOnNote(3)).toBe("Added 3 to Reminders → Quillet.");
  });

  it("words the progress, the banners and the range line", () => {
    expect(firstPassProgress(status({ done: 1, total: 4, etaSeconds: 600 }))).toBe("25% · about 10 min left");
    expect(firstPassProgress(status({ done: 1, total: 4, etaSeconds: 600, paused: "Paused while on battery" }))).toBe(
      "25% · Paused while on battery",
    );
    // Nothing to say after the percentage: no separator left hanging.
    expect(firstPassProgress(status({ done: 0, total: 0, etaSeconds: null, paused: null }))).toBe("0%");
    const reading = status({ firstPassDone: true, days: 365, shownDays: 30, done: 5, total: 10, etaSeconds: 7200 });
    expect(scanBanner(reading)).toEqual({ kind: "reading", text: "Reading the last year · 50% · about 2.0 h left" });
    expect(scanBanner({ ...reading, etaSeconds: null })?.text).toBe("Reading the last year · 50% ");
    const stopped = { ...reading, stopped: true };
    expect(scanBanner(stopped)).toEqual({
      kind: "stopped",
      text: "Stopped at 50% of the last year · showing what was found",
    });
    expect(rangeLine(stopped)).toBe("Showing what was found so far.");
    expect(rangeLine(reading)).toBe("Showing promises from the last 30 days.");
    expect(rangeLine({ ...stopped, done: 10 })).toBe("Showing promises from the last year.");
    expect(scanBanner(status({ firstPassDone: true }))).toBeNull();
  });
});

describe("a model to find promises", () => {
  const health = (chat: boolean, cloudOnly = false) => ({ chat, cloudOnly });
  const ai = (available: boolean, choice: string | null) => ({ apple: { available }, settings: { choice } });
  it.each([
    ["not known yet", null, null, null, null],
    ["the local model answers", health(true), null, ai(false, null), null],
    ["no local model, Apple not here", health(false), { provider: "anthropic" }, ai(false, null), "local"],
    ["no local model, Apple chosen and there", health(false), null, ai(true, "apple"), null],
    ["no local model, Apple there but another choice", health(false), null, ai(true, "cloud"), "local"],
    ["no local model, the answer-engine status not yet known", health(false), null, null, null],
    ["cloud-only and connected", health(false, true), { provider: "openai" }, null, null],
    ["cloud-only, nothing connected", health(false, true), { provider: null }, null, "cloud"],
    ["cloud-only, the cloud status not yet known", health(false, true), null, null, null],
  ] as const)("%s", (_n, h, cloud, a, want) => {
    expect(missingPromiseModel({ health: h, cloud, ai: a })).toBe(want);
  });

  it("says that finding promises needs a model", () => {
    expect(noModelText("local")).toMatch(/^Finding promises needs a model/);
    expect(noModelText("cloud")).toMatch(/cloud model/);
  });
});

describe("latest request wins", () => {
  it("drops a reply that arrives after a newer request's", async () => {
    const kind = latest();
    const got: string[] = [];
    let resolveOld!: (v: string) => void;
    let resolveNew!: (v: string) => void;
    takeLatest(kind, () => new Promise<string>((r) => (resolveOld = r)), (v) => got.push(v));
    takeLatest(kind, () => new Promise<string>((r) => (resolveNew = r)), (v) => got.push(v));
    resolveNew("new");
    await Promise.resolve();
    resolveOld("old");
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(["new"]);
  });

  it("drops everything after invalidation, errors included", async () => {
    const kind = latest();
    const got: unknown[] = [];
    takeLatest(kind, () => Promise.reject(new Error("late")), (v) => got.push(v), (e) => got.push(e));
    kind.invalidate();
    takeLatest(kind, () => Promise.resolve(1), (v) => got.push(v));
    kind.invalidate();
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([]);
  });
});

describe("due day label", () => {
  // Monday 14 December 2026, 02:30 in Berlin; the week ahead crosses into next week, the last
  // rows into the next year.
  const now = new Date(2026, 11, 14, 2, 30).getTime();
  const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
  it.each([
    ["earlier today", at(2026, 12, 14, 0, 0), "Today"],
    ["later today", at(2026, 12, 14, 23, 59), "Today"],
    ["yesterday evening (overdue)", at(2026, 12, 13, 20), "Yesterday"],
    ["three days ago", at(2026, 12, 11), "Fri"],
    ["tomorrow at midnight", at(2026, 12, 15, 0, 0), "Tomorrow"],
    ["tomorrow evening", at(2026, 12, 15, 20), "Tomorrow"],
    ["the day after tomorrow", at(2026, 12, 16, 0, 0), "Wed"],
    ["six days ahead", at(2026, 12, 20, 23, 59), "Sun"],
    ["a week ahead", at(2026, 12, 21, 0, 0), "Dec 21"],
    ["next year", at(2027, 1, 4, 9), "Jan 4, 2027"],
  ])("%s", (_name, t, want) => {
    expect(dueDayLabel(t, now)).toBe(want);
  });

  it("counts calendar days across a clock change", () => {
    // Saturday 28 March 2026; clocks go forward in the night to Sunday.
    const before = new Date(2026, 2, 28, 23, 30).getTime();
    expect(dueDayLabel(new Date(2026, 2, 29, 23, 30).getTime(), before)).toBe("Tomorrow");
    expect(dueDayLabel(new Date(2026, 2, 30, 0, 30).getTime(), before)).toBe("Mon");
  });
});
