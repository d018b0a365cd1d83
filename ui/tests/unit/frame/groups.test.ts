import { describe, expect, test } from "vitest";
import { dayGroup, groupConversations } from "../../../src/frame/groups";
import type { Conversation } from "../../../src/frame/conversations";

const at = (iso: string) => new Date(iso).getTime();

function conv(id: string, updatedAt: number, extra: Partial<Conversation> = {}): Conversation {
  return { id, title: id, createdAt: updatedAt, updatedAt, turns: [], pinned: false, ...extra };
}

describe("day groups from local midnights (Europe/Berlin)", () => {
  test("the zone is pinned", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
  });

  // 2026-03-29 is the spring clock change in Berlin (the day has 23 hours); 2026-10-25 the autumn one.
  const cases: { name: string; now: string; t: string; group: string }[] = [
    { name: "exactly today's midnight", now: "2026-06-10T12:00:00+02:00", t: "2026-06-10T00:00:00+02:00", group: "Today" },
    { name: "23:59 yesterday", now: "2026-06-10T12:00:00+02:00", t: "2026-06-09T23:59:00+02:00", group: "Yesterday" },
    { name: "yesterday's midnight", now: "2026-06-10T00:30:00+02:00", t: "2026-06-09T00:00:00+02:00", group: "Yesterday" },
    { name: "a minute before yesterday", now: "2026-06-10T12:00:00+02:00", t: "2026-06-08T23:59:00+02:00", group: "Previous 7 days" },
    {
      name: "after the spring change, yesterday began 23 h before today",
      now: "2026-03-30T08:00:00+02:00",
      t: "2026-03-29T00:30:00+01:00",
      group: "Yesterday",
    },
    {
      name: "after the spring change, 24 h before midnight is the day before yesterday",
      now: "2026-03-30T08:00:00+02:00",
      t: "2026-03-28T23:30:00+01:00",
      group: "Previous 7 days",
    },
    {
      name: "after the autumn change, yesterday began 25 h before today",
      now: "2026-10-26T08:00:00+01:00",
      t: "2026-10-25T00:10:00+02:00",
      group: "Yesterday",
    },
    { name: "7 days before midnight", now: "2026-06-10T12:00:00+02:00", t: "2026-06-03T00:00:00+02:00", group: "Previous 7 days" },
    { name: "just beyond 7 days", now: "2026-06-10T12:00:00+02:00", t: "2026-06-02T23:59:00+02:00", group: "Previous 30 days" },
    { name: "30 days before midnight", now: "2026-06-10T12:00:00+02:00", t: "2026-05-11T00:00:00+02:00", group: "Previous 30 days" },
    { name: "older", now: "2026-06-10T12:00:00+02:00", t: "2026-05-10T23:59:00+02:00", group: "Older" },
    { name: "a time in the future", now: "2026-06-10T12:00:00+02:00", t: "2026-06-11T09:00:00+02:00", group: "Today" },
  ];
  test.each(cases)("$name → $group", ({ now, t, group }) => {
    expect(dayGroup(at(t), at(now))).toBe(group);
  });
});

describe("grouping the list", () => {
  const now = at("2026-06-10T12:00:00+02:00");
  const list = [
    conv("old", at("2026-01-01T10:00:00+01:00")),
    conv("today", at("2026-06-10T09:00:00+02:00"), { title: "Trip to Lisbon" }),
    conv("pinned-old", at("2026-02-01T10:00:00+01:00"), { pinned: true }),
    conv("yesterday", at("2026-06-09T09:00:00+02:00"), {
      turns: [{ question: "Where is the LISBON booking?" } as Conversation["turns"][number]],
    }),
  ];

  test("pinned first, then newest groups first, empty groups left out", () => {
    const groups = groupConversations(list, "", now);
    expect(groups.map((g) => [g.name, g.conversations.map((c) => c.id)])).toEqual([
      ["Pinned", ["pinned-old"]],
      ["Today", ["today"]],
      ["Yesterday", ["yesterday"]],
      ["Older", ["old"]],
    ]);
  });

  test("the filter matches titles and questions, trimmed and ignoring case", () => {
    const groups = groupConversations(list, "  lisbon ", now);
    expect(groups.flatMap((g) => g.conversations.map((c) => c.id))).toEqual(["today", "yesterday"]);
    expect(groupConversations(list, "nothing like this", now)).toEqual([]);
  });
});
