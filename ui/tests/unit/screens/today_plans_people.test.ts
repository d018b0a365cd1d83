import { describe, expect, it } from "vitest";
import { comingUp, goingQuietLine, greeting, lastMessageLine, summaryLine } from "../../../src/screens/today/rules";
import { askTarget, statusName } from "../../../src/screens/plans/rules";
import { calendarPrefill, liveNext, stepLabel } from "../../../src/screens/shared/plan";
import { promiseLabel } from "../../../src/screens/shared/promise";
import { comingUpLine, emptyPeopleText, reliabilityParts } from "../../../src/screens/people/rules";
import { clockText } from "../../../src/answer/display";

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const sec = (d: Date) => d.getTime() / 1000;

describe("Today: greeting and summary", () => {
  it.each([
    [local(2026, 3, 29, 11, 59), "Ana Lopez", "Good morning, Ana"],
    [local(2026, 3, 29, 12, 0), "Ana", "Good afternoon, Ana"],
    [local(2026, 3, 29, 17, 59), "", "Good afternoon"],
    [local(2026, 3, 29, 18, 0), null, "Good evening"],
    [local(2026, 3, 29, 0, 0), "  ", "Good morning"],
  ])("at %s for %j: %s", (now, name, text) => expect(greeting(now, name)).toBe(text));

  const s = { eventsToday: 0, due: 2, waiting: 1, kept: 3, open: 1 };
  it("shows promise parts only with the gate open", () => {
    expect(summaryLine(s, false)).toBe("Nothing on your calendar today · 1 waiting on your reply");
    expect(summaryLine(s, true)).toBe(
      "Nothing on your calendar today · 2 promises due · 1 waiting on your reply · 3 of 4 promises kept this month",
    );
    expect(summaryLine({ eventsToday: 1, due: 1, waiting: 0, kept: 0, open: 0 }, true)).toBe(
      "1 event today · 1 promise due",
    );
    expect(summaryLine({ eventsToday: 3, due: 0, waiting: 0, kept: 0, open: 0 }, true)).toBe("3 events today");
  });

  it.each([
    [1, "day"],
    [0.6, "day"],
    [1.4, "1 days"],
    [3, "3 days"],
    [6.6, "7 days"],
  ])("a usual gap of %s reads every %s", (usual, every) =>
    expect(goingQuietLine(usual, 21)).toBe(`You usually talk every ${every} · it's been 21 days`),
  );

  it("labels due promises and last messages", () => {
    expect(promiseLabel({ direction: "me", personName: "Bo" })).toBe("You promised");
    expect(promiseLabel({ direction: "them", personName: "Bo Ek" })).toBe("Bo Ek promised");
    expect(promiseLabel({ direction: "them", personName: null })).toBe("They promised");
    expect(lastMessageLine("see you", "Yesterday 10:00")).toBe("Last: “see you” · Yesterday 10:00");
    expect(lastMessageLine("see you", null)).toBe("Last: “see you”");
  });
});

describe("plan steps", () => {
  const now = local(2026, 3, 28, 12);
  const n = sec(now);
  const plan = (id: number, status: string, ts: number | null) => ({
    id,
    status,
    next: ts === null ? null : { ts, allDay: false, what: "step" },
  });

  it("lists live steps before two weeks from now, at most 4, in the order received", () => {
    const list = [
      plan(1, "planning", n - 86_400), // yesterday, still live
      plan(2, "planning", n - 86_401), // more than a day ago
      plan(3, "done", n + 100),
      plan(4, "decided", n + 1_209_599),
      plan(5, "decided", n + 1_209_600), // 14 days ahead
      plan(6, "planning", null),
      plan(7, "planning", n + 10),
      plan(8, "planning", n + 20),
      plan(9, "planning", n + 30),
    ];
    expect(comingUp(list, n).map((p) => p.id)).toEqual([1, 4, 7, 8]);
    expect(liveNext(plan(2, "planning", n - 86_401), n)).toBe(false);
  });

  it("labels steps by calendar day across the clock change", () => {
    const L = "en-US";
    // Saturday 28 March noon; Sunday is 23 hours long.
    expect(stepLabel({ ts: sec(local(2026, 3, 28, 23, 30)), allDay: false }, now, L)).toBe("Today, 11:30 PM");
    expect(stepLabel({ ts: sec(local(2026, 3, 29, 23, 30)), allDay: false }, now, L)).toBe("Tomorrow, 11:30 PM");
    expect(stepLabel({ ts: sec(local(2026, 3, 29)), allDay: true }, now, L)).toBe("Tomorrow");
    expect(stepLabel({ ts: sec(local(2026, 3, 30, 0, 15)), allDay: false }, now, L)).toBe("Mon, Mar 30, 12:15 AM");
    expect(stepLabel({ ts: sec(local(2026, 3, 27, 9)), allDay: true }, now, L)).toBe("Fri, Mar 27");
  });

  it("prefills the calendar from a plan's step", () => {
    const p = { title: "Lisbon trip", summary: "Flights booked", next: { ts: 100, allDay: true, what: "Book hotel" } };
    expect(calendarPrefill(p)).toEqual({ title: "Book hotel · Lisbon trip", ts: 100, allDay: true, notes: "Flights booked" });
    expect(calendarPrefill({ ...p, next: { ts: 5, allDay: false, what: "Lisbon trip" } })).toEqual({
      title: "Lisbon trip",
      ts: 5,
      allDay: false,
      notes: "Flights booked",
    });
    expect(calendarPrefill({ ...p, next: null })).toBeNull();
  });

  it("asks the first group, else the first person", () => {
    expect(askTarget([])).toBeNull();
    expect(
      askTarget([
        ["ana", "Ana"],
        ["bo", "Bo"],
      ]),
    ).toEqual({ key: "ana", name: "Ana" });
    expect(
      askTarget([
        ["ana", "Ana"],
        ["group:trip", "Trip crew"],
        ["group:b", "B"],
      ]),
    ).toEqual({ key: "group:trip", name: "Trip crew" });
    expect(["planning", "decided", "done"].map(statusName)).toEqual(["Planning", "Decided", "Done"]);
  });
});

describe("people", () => {
  it("words the empty list by whether a search is typed", () => {
    expect(emptyPeopleText("zed")).toBe("No one matches.");
    expect(emptyPeopleText("")).toBe("Connect a messaging source to see people here.");
  });

  it("picks the first line naming the person, else the first line", () => {
    expect(comingUpLine("Week 12\nDentist\nDinner with ANA at 8", "Ana")).toBe("Dinner with ANA at 8");
    expect(comingUpLine("Week 12\nDentist", "Ana")).toBe("Week 12");
  });

  it("writes an event's times the way the rest of the interface does", () => {
    const clock = (h: number, m: number) => clockText(new Date(2000, 0, 1, h, m));
    expect(comingUpLine("Sun 17 Jan 2027 14:00\u201315:30 \u00b7 Lunch with Ana", "Ana")).toBe(
      `Sun 17 Jan 2027 ${clock(14, 0)}\u2013${clock(15, 30)} \u00b7 Lunch with Ana`,
    );
    expect(comingUpLine("Sun 17 Jan 2027 9:05 \u00b7 Ana at 10:00:00", "Ana")).toBe(
      `Sun 17 Jan 2027 ${clock(9, 5)} \u00b7 Ana at 10:00:00`,
    );
    expect(comingUpLine("Mon 18 Jan 2027 (all day) \u00b7 Ana's birthday", "Ana")).toBe(
      "Mon 18 Jan 2027 (all day) \u00b7 Ana's birthday",
    );
  });

  it("builds the reliability parts only for sides with promises", () => {
    expect(reliabilityParts({ youKept: 0, youTotal: 0, theyKept: 0, theyTotal: 0 }, "Ana")).toBeNull();
    expect(reliabilityParts({ youKept: 2, youTotal: 3, theyKept: 0, theyTotal: 0 }, "Ana")).toEqual([
      { before: "You kept ", kept: 2, after: " of 3 promises to Ana" },
    ]);
    expect(reliabilityParts({ youKept: 0, youTotal: 0, theyKept: 1, theyTotal: 4 }, "Ana")).toEqual([
      { before: "Ana kept ", kept: 1, after: " of 4 to you" },
    ]);
  });
});
