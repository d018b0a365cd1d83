// Display rules, run in Europe/Berlin and en-US: the clock goes back on 25 October 2026, so the
// day before "today" (26 October) is 25 hours long.
import { describe, expect, it } from "vitest";
import {
  clockOfText,
  clockText,
  conversationName,
  dateLabel,
  dayLabel,
  distinctTitles,
  elapsed,
  fileName,
  initials,
  matchFigure,
  passageTitle,
  reduceName,
  relativeTime,
  sourceLabel,
  subLine,
  timelinePassage,
  timelineRuns,
  type PassageLike,
} from "../../../src/answer/display";

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
// ICU writes a narrow no-break space before AM/PM; the tests read it as a blank.
const norm = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");
const NOW = local(2026, 10, 26, 10, 0);

describe("zone and locale", () => {
  it("are pinned", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
    expect(Intl.DateTimeFormat().resolvedOptions().locale).toBe("en-US");
  });
});

describe("date label", () => {
  const cases: [string, number, string][] = [
    ["today at midnight", local(2026, 10, 26, 0, 0), "Today 12:00 AM"],
    ["yesterday at 23:59", local(2026, 10, 25, 23, 59), "Yesterday 11:59 PM"],
    // 24.5 hours before today's midnight, but still yesterday on the calendar.
    ["yesterday after midnight, across the clock change", local(2026, 10, 25, 0, 30), "Yesterday 12:30 AM"],
    ["the day before yesterday", local(2026, 10, 24, 23, 59), "Sat 11:59 PM"],
    ["six days before today", local(2026, 10, 20, 8, 5), "Tue 8:05 AM"],
    ["seven days before today: a date without weekday", local(2026, 10, 19, 23, 0), "Oct 19"],
    ["last year: with the year", local(2025, 12, 31, 12, 0), "Dec 31, 2025"],
    ["later today", local(2026, 10, 26, 23, 0), "Today 11:00 PM"],
    // Days ahead are never "Today": the same rule as a promise's due day.
    ["tomorrow at midnight", local(2026, 10, 27, 0, 0), "Tomorrow 12:00 AM"],
    ["the day after tomorrow", local(2026, 10, 28, 21, 40), "Wed 9:40 PM"],
    ["six days ahead", local(2026, 11, 1, 23, 59), "Sun 11:59 PM"],
    ["a week ahead: a date without time", local(2026, 11, 2, 0, 0), "Nov 2"],
    ["next year's January", local(2027, 1, 5, 19, 0), "Jan 5, 2027"],
  ];
  it.each(cases)("%s", (_name, t, want) => {
    expect(norm(dateLabel(t, NOW))).toBe(want);
  });

  it("day labels drop the time", () => {
    expect(dayLabel(local(2026, 10, 26, 9, 0), NOW)).toBe("Today");
    expect(dayLabel(local(2026, 10, 25, 0, 30), NOW)).toBe("Yesterday");
    expect(dayLabel(local(2026, 10, 22, 14, 0), NOW)).toBe("Thu");
    expect(dayLabel(local(2026, 3, 2, 14, 0), NOW)).toBe("Mar 2");
    expect(dayLabel(local(2026, 10, 27, 23, 0), NOW)).toBe("Tomorrow");
    expect(dayLabel(local(2026, 12, 15, 21, 40), NOW)).toBe("Dec 15");
  });

  it("a passage ahead of today is labelled by its own day on a source card", () => {
    const passage = { path: "cal/1", source: "calendar", title: "Trip", heading: "Trip", content: "", distance: 0 };
    expect(norm(subLine({ ...passage, timestamp: local(2026, 12, 15, 21, 40) / 1000 }, NOW))).toBe("Calendar · Dec 15");
    expect(norm(subLine({ ...passage, timestamp: local(2027, 1, 5, 19, 0) / 1000 }, NOW))).toBe("Calendar · Jan 5, 2027");
  });
});

describe("one way to write a time", () => {
  it("follows the locale's hour convention, with the same form for a time of a chat line", () => {
    expect(norm(clockText(local(2026, 10, 26, 19, 50)))).toBe("7:50 PM");
    expect(norm(clockText(local(2026, 10, 26, 7, 5)))).toBe("7:05 AM");
    expect(norm(clockOfText("19:43"))).toBe("7:43 PM");
    expect(norm(clockOfText("9:41"))).toBe("9:41 AM");
    for (const odd of ["24:00", "9:60", "yesterday", ""]) expect(clockOfText(odd)).toBe(odd);
  });
});

describe("relative time", () => {
  const cases: [string, number | string | null, string][] = [
    ["null", null, "never"],
    ["now", NOW, "just now"],
    ["in the future", NOW + 60_000, "just now"],
    ["59 s", NOW - 59_000, "just now"],
    ["60 s", NOW - 60_000, "1 min ago"],
    ["59 min 59 s", NOW - 3_599_000, "59 min ago"],
    ["one hour", NOW - 3_600_000, "1 h ago"],
    ["23 h 59 min", NOW - 86_340_000, "23 h ago"],
    ["a text with a blank", "2026-10-26 09:30", "30 min ago"],
    ["a text with T", "2026-10-26T07:00", "3 h ago"],
    ["a bare date is local midnight", "2026-10-20", "Tue 12:00 AM"],
    ["an unreadable text", "last Tuesday", "last Tuesday"],
    ["a day ago", local(2026, 10, 25, 9, 0), "Yesterday 9:00 AM"],
  ];
  it.each(cases)("%s", (_name, v, want) => {
    expect(norm(relativeTime(v, NOW))).toBe(want);
  });
});

describe("small rules", () => {
  it("elapsed time", () => {
    expect(elapsed(2449)).toBe("2.4 s");
    expect(elapsed(-5)).toBe("0.0 s");
    expect(elapsed(61_050)).toBe("61.0 s");
  });

  it.each([
    ["Anna Berg", "AB"],
    ["anna maria berg", "AM"],
    ["Émile Zola", "ÉZ"],
    ["  Ōsaka  Team ", "ŌT"],
    ["李 小龙", "李小"],
    ["😀 Party 🎉 People", "PP"],
    ["Dr. O'Brien", "DO"],
    ["2024 Trip", "2T"],
    ["🎉🎉", "#"],
    ["", "#"],
    // Marks are not letters: a stray leading one is dropped, and a decomposed accent leaves its
    // base letter.
    ["\u0301ana lee", "AL"],
    ["E\u0301mile Zola", "EZ"],
    ["\u0301\u0308", "#"],
    // Symbols that merely look like letters are not letters.
    ["Ⓐnna Ⓑerg", "NE"],
    // Digits of other scripts count; blanks of any kind separate words.
    ["٤٢ crew", "٤C"],
    ["Ana\u00a0Lima\tSilva", "AL"],
    ["𝐀lpha 𝐁eta", "𝐀𝐁"],
  ])("initials of %j are %j", (name, want) => {
    expect(initials(name)).toBe(want);
  });

  it.each([
    ["Anna  Berg", "anna berg"],
    [" José María ", "josé maría"],
    ["Family 👨‍👩‍👧 Group!", "family group"],
    ["Ünal-Öztürk", "ünalöztürk"],
    // The virama is a mark, not a letter: person keys drop it too, so the reduced name still
    // equals the stored key.
    ["हिन्दी नाम", "हिनदी नाम"],
  ])("a name %j is reduced to %j", (name, want) => {
    expect(reduceName(name)).toBe(want);
  });

  it("source labels", () => {
    expect(["notes", "whatsapp", "imessage", "mail", "calendar", "reminders", "slack", "constructor"].map(sourceLabel)).toEqual([
      "Documents", "WhatsApp", "Messages", "Mail", "Calendar", "Reminders", "slack", "constructor",
    ]);
  });

  it("file names", () => {
    expect(fileName("/Users/a/notes/2024/plan.md")).toBe("plan.md");
    expect(fileName("plan.md")).toBe("plan.md");
    expect(fileName("dir/")).toBe("");
  });

  it.each([
    ["WhatsApp with Anna Berg · 12 Mar", "Anna Berg"],
    ["Family group with Anna, Ben · today", "Anna, Ben"],
    ["Mail: Quarterly plan · x · y", "Quarterly plan"],
    ["  Just a heading  ", "Just a heading"],
    ["Chat with  · later", ""],
    ["Re: with care", "care"],
  ])("conversation name of %j", (heading, want) => {
    expect(conversationName(heading)).toBe(want);
  });

  it("titles of passages", () => {
    expect(passageTitle({ source: "notes", heading: "Plans", title: "plans.md" })).toBe("Plans");
    expect(passageTitle({ source: "notes", heading: "", title: "plans.md" })).toBe("plans.md");
    expect(passageTitle({ source: "whatsapp", heading: "Chat with Ben · x", title: "t" })).toBe("Ben");
    expect(passageTitle({ source: "whatsapp", heading: "", title: "fallback" })).toBe("fallback");
  });

  it("match figures never go below 0", () => {
    expect([0, 0.234, 0.995, 1, 1.7].map(matchFigure)).toEqual([100, 77, 1, 0, 0]);
  });
});

const hit = (over: Partial<PassageLike>): PassageLike => ({
  path: "/n/a.md", source: "notes", title: "a.md", heading: "", content: "", distance: 0.2, timestamp: null, ...over,
});

describe("source card sub-line", () => {
  it.each([
    ["notes: the file name", hit({ path: "/notes/trip/plan.md" }), "plan.md"],
    ["a chat with a time", hit({ source: "whatsapp", heading: "Chat with Anna · Oct 3", timestamp: local(2026, 10, 25, 23, 59) / 1000 }), "WhatsApp · Yesterday 11:59 PM"],
    ["a group", hit({ source: "whatsapp", heading: "Family group with Anna · Oct 3", timestamp: null }), "WhatsApp group · Oct 3"],
    ["mail adds the heading's later parts", hit({ source: "mail", heading: "Mail: Offer · Mar 2 · from Ben · to me", timestamp: null }), "Mail · Mar 2 · from Ben · to me"],
    ["empty parts are left out", hit({ source: "slack", heading: "General", timestamp: null }), "slack"],
  ])("%s", (_n, p, want) => {
    expect(norm(subLine(p, NOW))).toBe(want);
  });
});

describe("timelines", () => {
  it("are runs of consecutive excerpts with the same day, in the order received", () => {
    const item = (h: number, d: number, heading: string) => ({
      path: `/p/${heading}`, source: "whatsapp", heading, content: "c", ts: local(2026, 10, d, h) / 1000, mention: false,
    });
    const items = [item(9, 26, "a"), item(8, 26, "b"), item(23, 25, "c"), item(1, 25, "d"), item(9, 26, "e"), item(9, 10, "f")];
    const runs = timelineRuns(items, NOW).map((r) => [r.day, r.items.map((i) => i.heading).join("")]);
    expect(runs).toEqual([["Today", "ab"], ["Yesterday", "cd"], ["Today", "e"], ["Oct 10", "f"]]);
  });

  it("an excerpt is drawn as a passage", () => {
    const p = timelinePassage({ path: "/x", source: "mail", heading: "H", content: "C", ts: 5, mention: true });
    expect(p).toEqual({ path: "/x", source: "mail", title: "H", heading: "H", content: "C", distance: 0, timestamp: 5 });
  });

  it("distinct titles keep the first appearance", () => {
    const hits = [hit({ heading: "A" }), hit({ source: "mail", heading: "Mail: B" }), hit({ heading: "A" })];
    expect(distinctTitles(hits)).toEqual(["A", "B"]);
  });
});
