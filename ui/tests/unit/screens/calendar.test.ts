// Calendar arithmetic runs in Europe/Berlin: clocks go forward on 29 March 2026 and back on
// 25 October 2026, so March 2026 and the week of 23–29 March cross a change.
import { describe, expect, it } from "vitest";
import {
  buckets,
  calendarList,
  cellLabel,
  cellLimit,
  dayKey,
  eventColor,
  fetchRange,
  keyAction,
  move,
  newEventStart,
  overdueReminders,
  priorityMarks,
  promiseChipText,
  promiseWhoLine,
  prepareQuestion,
  reminderDueLine,
  reminderListLine,
  remindMeDue,
  settlePending,
  shownDays,
  tickError,
  title,
  undatedReminders,
  whenLine,
  withPending,
  eventTooltip,
  type EventLike,
  type ReminderLike,
} from "../../../src/screens/calendar/rules";

const sec = (d: Date) => d.getTime() / 1000;
const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);

it("runs in a zone with clock changes", () => {
  expect(local(2026, 3, 28).getTimezoneOffset()).toBe(-60);
  expect(local(2026, 3, 30).getTimezoneOffset()).toBe(-120);
});

describe("shown days", () => {
  it("fills March 2026 (starting on a Sunday) with 42 local midnights from 23 February", () => {
    const days = shownDays(local(2026, 3, 17), "month");
    expect(days).toHaveLength(42);
    expect(dayKey(days[0])).toBe("2026-02-23");
    expect(dayKey(days[41])).toBe("2026-04-05");
    expect(days.every((d) => d.getHours() === 0)).toBe(true);
    expect(new Set(days.map(dayKey)).size).toBe(42);
  });

  it("starts a month whose first day is a Monday with that day", () => {
    const days = shownDays(local(2026, 6, 30), "month");
    expect(dayKey(days[0])).toBe("2026-06-01");
    expect(days).toHaveLength(42);
  });

  it("shows the Monday-first week of the cursor across the clock change", () => {
    const days = shownDays(local(2026, 3, 29, 12), "week");
    expect(days.map(dayKey)).toEqual([
      "2026-03-23",
      "2026-03-24",
      "2026-03-25",
      "2026-03-26",
      "2026-03-27",
      "2026-03-28",
      "2026-03-29",
    ]);
  });

  it("fetches 14 days of 86,400 s before the first shown midnight, to the midnight after the last", () => {
    const r = fetchRange(shownDays(local(2026, 3, 25), "week"));
    expect(r.from).toBe(Date.UTC(2026, 2, 22, 23) / 1000 - 1_209_600);
    expect(r.to).toBe(Date.UTC(2026, 2, 29, 22) / 1000);
    const m = fetchRange(shownDays(local(2026, 10, 5), "month"));
    expect(m.to).toBe(Date.UTC(2026, 10, 8, 23) / 1000);
  });
});

describe("titles, labels and moves", () => {
  it.each([
    [local(2026, 3, 1), "month", "March 2026"],
    [local(2026, 3, 25), "week", "23–29 March 2026"],
    [local(2026, 1, 1), "week", "29 Dec – 4 Jan 2026"],
    [local(2026, 10, 27), "week", "26 Oct – 1 Nov 2026"],
  ] as const)("title of %s in %s mode is %s", (cursor, mode, text) => expect(title(cursor, mode)).toBe(text));

  it("labels the first of a month with its short name", () => {
    expect(cellLabel(local(2026, 4, 1))).toBe("Apr 1");
    expect(cellLabel(local(2026, 4, 2))).toBe("2");
  });

  it("moves a month to its first, selecting today when today lies in it", () => {
    const today = local(2026, 2, 10, 15);
    const back = move(local(2026, 3, 15), "month", -1, today);
    expect(dayKey(back.cursor)).toBe("2026-02-01");
    expect(dayKey(back.selected)).toBe("2026-02-10");
    const on = move(local(2026, 3, 15), "month", 1, today);
    expect(dayKey(on.cursor)).toBe("2026-04-01");
    expect(dayKey(on.selected)).toBe("2026-04-01");
    const dec = move(local(2026, 1, 31), "month", -1, today);
    expect(dayKey(dec.cursor)).toBe("2025-12-01");
  });

  it("moves a week by seven calendar days across the clock change", () => {
    const w = move(local(2026, 3, 25), "week", 1, local(2026, 1, 1));
    expect(dayKey(w.cursor)).toBe("2026-04-01");
    expect(w.cursor.getHours()).toBe(0);
  });

  it.each([
    ["month", 3, 3, 0],
    ["month", 4, 2, 2],
    ["month", 10, 2, 8],
    ["week", 50, 50, 0],
    ["week", 51, 49, 2],
  ] as const)("a %s cell with %i items shows %i and %i more", (mode, n, shown, more) => {
    const r = cellLimit(Array.from({ length: n }, (_, i) => i), mode);
    expect([r.shown.length, r.more]).toEqual([shown, more]);
  });
});

const ev = (over: Partial<EventLike> & { start: number }): EventLike => ({
  id: "e" + over.start,
  title: "Event",
  end: null,
  allDay: false,
  calendar: "Home",
  color: "#336699",
  location: null,
  ...over,
});

const rem = (over: Partial<ReminderLike> & { id: string }): ReminderLike => ({
  title: "Reminder",
  due: null,
  allDay: false,
  completed: false,
  completedAt: null,
  flagged: false,
  priority: 0,
  appleId: "apple-" + over.id,
  ...over,
});

const prefs = { reminders: true, promises: true, hidden: [] as string[] };

describe("day buckets", () => {
  it("puts an overnight event as timed on its first day and all-day on the next", () => {
    const e = ev({ start: sec(local(2026, 3, 28, 22)), end: sec(local(2026, 3, 29, 2)) });
    const b = buckets([e], [], [], prefs);
    expect([...b.keys()].sort()).toEqual(["2026-03-28", "2026-03-29"]);
    expect(b.get("2026-03-28")![0]).toMatchObject({ kind: "event", allDay: false, first: true });
    expect(b.get("2026-03-29")![0]).toMatchObject({ kind: "event", allDay: true, first: false });
  });

  it("keeps an event without end, or ending before it starts, on its start day", () => {
    const a = ev({ id: "a", start: sec(local(2026, 3, 5, 10)) });
    const b = ev({ id: "b", start: sec(local(2026, 3, 5, 10)), end: sec(local(2026, 3, 5, 9)) });
    const m = buckets([a, b], [], [], prefs);
    expect([...m.keys()]).toEqual(["2026-03-05"]);
    expect(m.get("2026-03-05")).toHaveLength(2);
  });

  it("spreads a multi-day all-day event over calendar days through the change, at most 60", () => {
    const trip = ev({ allDay: true, start: sec(local(2026, 3, 28)), end: sec(local(2026, 3, 31)) });
    expect([...buckets([trip], [], [], prefs).keys()].sort()).toEqual(["2026-03-28", "2026-03-29", "2026-03-30"]);
    const endless = ev({ start: sec(local(2026, 1, 1, 8)), end: sec(local(2027, 1, 1)) });
    const m = buckets([endless], [], [], prefs);
    expect(m.size).toBe(60);
    expect([...m.values()].every((items) => items[0].kind === "event" && items[0].allDay)).toBe(true);
  });

  it("draws a timed event of 24 hours or more as all-day on its first day too", () => {
    const e = ev({ start: sec(local(2026, 5, 5, 9)), end: sec(local(2026, 5, 6, 9)) });
    expect(buckets([e], [], [], prefs).get("2026-05-05")![0]).toMatchObject({ allDay: true, first: true });
  });

  it("lets a 'Scheduled Reminders' event give way to its reminder and follow the setting", () => {
    const due = sec(local(2026, 3, 10, 9));
    const twin = ev({ id: "s", calendar: "Scheduled Reminders", title: "pay rent", start: due });
    const other = ev({ id: "o", calendar: "Scheduled Reminders", title: "water plants", start: due });
    const r = rem({ id: "r", title: "  Pay Rent ", due });
    const shown = buckets([twin, other], [r], [], prefs).get("2026-03-10")!;
    expect(shown.map((i) => (i.kind === "event" ? i.event.id : i.kind === "reminder" ? i.reminder.id : "p"))).toEqual([
      "o",
      "r",
    ]);
    expect(buckets([twin, other], [r], [], { ...prefs, reminders: false }).size).toBe(0);
  });

  it("leaves out hidden calendars and hidden promises, and orders each day", () => {
    const day = (h: number) => sec(local(2026, 3, 10, h));
    const events = [
      ev({ id: "late", start: day(15), end: day(16) }),
      ev({ id: "early", start: day(8), end: day(9) }),
      ev({ id: "allday", allDay: true, start: day(0), end: sec(local(2026, 3, 11)) }),
      ev({ id: "work", calendar: "Work", start: day(7) }),
    ];
    const reminders = [
      rem({ id: "done", due: day(7), completed: true }),
      rem({ id: "r10", due: day(10) }),
      rem({ id: "r9", due: day(9) }),
    ];
    const promises = [{ id: 1, due: day(12), status: "open" }];
    const ids = (p: typeof prefs) =>
      (buckets(events, reminders, promises, p).get("2026-03-10") ?? []).map((i) =>
        i.kind === "event" ? i.event.id : i.kind === "reminder" ? i.reminder.id : "promise",
      );
    expect(ids({ ...prefs, hidden: ["Work"] })).toEqual(["allday", "early", "late", "r9", "r10", "done", "promise"]);
    expect(ids({ ...prefs, promises: false, reminders: false })).toEqual(["allday", "work", "early", "late"]);
  });
});

describe("ticks and rail lists", () => {
  it("shows pending ticks at once and drops those the data confirms", () => {
    const list = [rem({ id: "a", completedAt: null }), rem({ id: "b", completed: true, completedAt: 50 })];
    const pending = new Map([
      ["a", true],
      ["b", false],
      ["gone", true],
    ]);
    const shown = withPending(list, pending, 1000);
    expect(shown.map((r) => [r.completed, r.completedAt])).toEqual([
      [true, 1000],
      [false, null],
    ]);
    const fresh = [rem({ id: "a", completed: true }), rem({ id: "b", completed: true })];
    expect([...settlePending(pending, fresh).entries()]).toEqual([
      ["b", false],
      ["gone", true],
    ]);
  });

  it("keeps a reminder ticked this visit in the overdue list, earliest first", () => {
    const today = local(2026, 3, 10, 14);
    const before = (d: number) => sec(local(2026, 3, d, 9));
    const list = [
      rem({ id: "late", due: before(8) }),
      rem({ id: "older", due: before(2) }),
      rem({ id: "ticked", due: before(5), completed: true }),
      rem({ id: "long-done", due: before(4), completed: true }),
      rem({ id: "today", due: sec(local(2026, 3, 10, 0)) }),
    ];
    expect(overdueReminders(list, new Set(["ticked"]), today).map((r) => r.id)).toEqual(["older", "ticked", "late"]);
  });

  it("lists reminders without date flagged first, then by priority", () => {
    const list = [
      rem({ id: "plain" }),
      rem({ id: "high", priority: 3 }),
      rem({ id: "flag", flagged: true, priority: 1 }),
      rem({ id: "done", completed: true }),
      rem({ id: "mid", priority: 2 }),
    ];
    expect(undatedReminders(list, new Set()).map((r) => r.id)).toEqual(["flag", "high", "mid", "plain"]);
  });

  it("lists calendars by name in the locale's order without 'Scheduled Reminders'", () => {
    const list = calendarList(
      [
        ev({ start: 1, calendar: "Work", color: "#aa0000" }),
        ev({ start: 2, calendar: "Scheduled Reminders" }),
        ev({ start: 3, calendar: "ärzte", color: "red" }),
        ev({ start: 4, calendar: "Work", color: "#00aa00" }),
        ev({ start: 5, calendar: "Birthdays", color: null }),
      ],
      "en-US",
    );
    expect(list).toEqual([
      { name: "ärzte", color: "var(--accent)" },
      { name: "Birthdays", color: "var(--accent)" },
      { name: "Work", color: "#aa0000" },
    ]);
  });

  it("uses an event colour only as # and six hex digits", () => {
    expect(["#1a2B3c", "#123", "red", "#12345g", "url(x)", null, "#1234567"].map(eventColor)).toEqual([
      "#1a2B3c",
      "var(--accent)",
      "var(--accent)",
      "var(--accent)",
      "var(--accent)",
      "var(--accent)",
      "var(--accent)",
    ]);
  });
});

describe("texts", () => {
  const L = "en-US";
  it("writes when-lines of all-day, multi-day and timed events", () => {
    const d = local(2026, 3, 29);
    expect(whenLine({ start: sec(d), end: sec(local(2026, 3, 30)), allDay: true }, L)).toBe(
      "Sunday, March 29, 2026 · all day",
    );
    expect(whenLine({ start: sec(d), end: sec(local(2026, 4, 2)), allDay: true }, L)).toBe(
      "Sunday, March 29, 2026 – April 1",
    );
    expect(whenLine({ start: sec(local(2026, 3, 29, 9)), end: sec(local(2026, 3, 29, 10, 30)), allDay: false }, L)).toBe(
      "Sunday, March 29, 2026 · 9:00 AM – 10:30 AM",
    );
    expect(whenLine({ start: sec(local(2026, 3, 29, 9)), end: null, allDay: false }, L)).toBe(
      "Sunday, March 29, 2026 · 9:00 AM",
    );
  });

  it("writes tooltips, chips, questions and detail lines", () => {
    expect(eventTooltip({ title: "Lunch", location: "Café", calendar: "Home" })).toBe("Lunch · Café · Home");
    expect(eventTooltip({ title: "Lunch", location: null, calendar: "Home" })).toBe("Lunch · Home");
    expect(promiseChipText({ direction: "them", personName: "Ana López", text: "send keys" })).toBe("Ana: send keys");
    expect(promiseChipText({ direction: "me", personName: "Ana López", text: "send keys" })).toBe("send keys");
    expect(promiseChipText({ direction: "them", personName: null, text: "send keys" })).toBe("send keys");
    expect(prepareQuestion({ title: "Board", start: sec(local(2026, 3, 29, 9)) }, L)).toBe(
      'What do I know about "Board" on Sunday, March 29, 2026? Anything I should prepare or remember?',
    );
    expect(tickError("Milk")).toBe("“Milk” can't be ticked from Quillet; tick it in Reminders.");
    expect(priorityMarks(0) + "|" + priorityMarks(2)).toBe("|!!");
    expect(reminderListLine({ list: "Home", flagged: true, priority: 3 })).toBe("Home · flagged · high priority");
    expect(reminderListLine({ list: "Home", flagged: false, priority: 2 })).toBe("Home · medium priority");
    expect(reminderDueLine(rem({ id: "x" }), L)).toBe("No date");
    expect(
      reminderDueLine(
        rem({ id: "x", due: sec(local(2026, 3, 29, 9)), completed: true, completedAt: sec(local(2026, 3, 30, 8)) }),
        L,
      ),
    ).toBe("Due Sunday, March 29 at 9:00 AM · done Mar 30");
    expect(reminderDueLine(rem({ id: "x", due: sec(local(2026, 3, 29)), allDay: true }), L)).toBe(
      "Due Sunday, March 29",
    );
    expect(promiseWhoLine({ direction: "them", personName: null, due: sec(local(2026, 3, 29, 9)) }, L)).toBe(
      "Someone promised you · due Sun, Mar 29",
    );
    expect(promiseWhoLine({ direction: "me", personName: null, due: null }, L)).toBe("You promised someone");
  });
});

describe("prefills and keys", () => {
  it("starts a new event at 09:00 wall time, also on a clock-change day", () => {
    const now = local(2026, 3, 20, 10, 15);
    for (const [y, m, d] of [
      [2026, 3, 29],
      [2026, 10, 25],
      [2026, 3, 21],
    ]) {
      const s = newEventStart(local(y, m, d), now);
      expect([dayKey(s), s.getHours(), s.getMinutes()]).toEqual([dayKey(local(y, m, d)), 9, 0]);
    }
  });

  it("starts today's new event at the next whole hour after the current second", () => {
    expect(newEventStart(local(2026, 3, 20), new Date(2026, 2, 20, 10, 15, 30)).getHours()).toBe(11);
    expect(newEventStart(local(2026, 3, 20), new Date(2026, 2, 20, 10, 0, 0)).getHours()).toBe(11);
  });

  it("dates 'Remind me' one hour before the start", () => {
    expect(remindMeDue(sec(local(2026, 3, 30, 0, 30)))).toBe("2026-03-29");
    expect(remindMeDue(sec(local(2026, 3, 30, 9)))).toBe("2026-03-30");
  });

  it.each([
    ["ArrowLeft", {}, "BODY", false, false, "previous"],
    ["ArrowRight", {}, "DIV", false, false, "next"],
    ["t", {}, "BUTTON", false, false, "today"],
    ["T", {}, "BODY", false, false, "today"],
    ["Escape", {}, "BODY", false, false, "close"],
    ["t", {}, "INPUT", false, false, null],
    ["t", {}, "TEXTAREA", false, false, null],
    ["ArrowLeft", {}, "SELECT", false, false, null],
    ["t", {}, "DIV", true, false, null],
    ["t", {}, "BODY", false, true, null],
    ["ArrowLeft", { metaKey: true }, "BODY", false, false, null],
    ["t", { ctrlKey: true }, "BODY", false, false, null],
    ["ArrowRight", { altKey: true }, "BODY", false, false, null],
    ["x", {}, "BODY", false, false, null],
  ] as const)("key %s %j on %s (editable %s, dialog %s) → %s", (key, mods, tag, editable, dialog, want) => {
    const e = { key, metaKey: false, ctrlKey: false, altKey: false, ...mods };
    expect(keyAction(e, tag, editable, dialog)).toBe(want);
  });
});
