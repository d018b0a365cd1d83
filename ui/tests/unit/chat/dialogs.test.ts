import { describe, expect, it } from "vitest";
import {
  authorLine,
  calendarInitial,
  calendarOutcome,
  eventCardLine,
  eventPrefillOf,
  eventTimes,
  failureText,
  messageMainButton,
  messageOutcome,
  noChannelNote,
  cantOpenNote,
  draftBlocked,
  NOTHING_DRAFTS_HERE,
  eventFileOutcome,
  openFailure,
  prefillFromTime,
  reminderCardLine,
  reminderDue,
  reminderInitial,
} from "../../../src/dialogs/rules";
import { DRAFTS_KEY, draftKey, readDrafts, saveDraft } from "../../../src/dialogs/drafts";

const norm = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");

describe("Add to Calendar", () => {
  it.each([
    ["a time without allDay opens unticked", { title: "T", date: "2026-03-01", time: "14:30" }, { allDay: false, time: "14:30", length: 60 }],
    ["no time opens ticked with 09:00 kept for later", { title: "T", date: "2026-03-01" }, { allDay: true, time: "09:00" }],
    ["an explicit allDay wins", { title: "T", date: "2026-03-01", time: "10:00", allDay: true, durationMinutes: 90 }, { allDay: true, time: "10:00", length: 90 }],
    ["notes and the first calendar", { title: "T", date: "2026-03-01", notes: "n" }, { notes: "n", calendar: "Home" }],
  ])("%s", (_n, prefill, want) => {
    expect(calendarInitial(prefill, ["Home", "Work"])).toMatchObject(want);
  });

  it("no calendars leave the choice empty", () => {
    expect(calendarInitial({ title: "T", date: "2026-03-01" }, []).calendar).toBe("");
  });

  it.each([
    ["all-day: the date and no end", "2026-03-01", "10:00", true, 60, { start: "2026-03-01", end: null }],
    ["90 minutes from 23:00 end on the next date", "2026-03-01", "23:00", false, 90, { start: "2026-03-01T23:00", end: "2026-03-02T00:30" }],
    ["across the end of a year", "2026-12-31", "23:30", false, 60, { start: "2026-12-31T23:30", end: "2027-01-01T00:30" }],
    ["a plain hour", "2026-06-10", "09:00", false, 30, { start: "2026-06-10T09:00", end: "2026-06-10T09:30" }],
    // Berlin's clock goes forward at 02:00 on 29 March 2026: an hour from 01:30 is 03:30 on the wall.
    ["across the clock change", "2026-03-29", "01:30", false, 60, { start: "2026-03-29T01:30", end: "2026-03-29T03:30" }],
  ])("%s", (_n, date, time, allDay, len, want) => {
    expect(eventTimes(date, time, allDay, len)).toEqual(want);
  });

  it("outcomes", () => {
    expect(calendarOutcome({ via: "calendar", calendar: "Work" })).toBe("Added to Work.");
    expect(calendarOutcome({ via: "calendar", calendar: null })).toBe("Added to Calendar.");
    expect(calendarOutcome({ via: "file", calendar: null })).toBe("Calendar opened it — confirm there to add it.");
  });

  it("a prefill from a time in seconds", () => {
    const t = new Date(2026, 0, 5, 7, 3).getTime() / 1000;
    expect(prefillFromTime(t, "Call", false, "x")).toEqual({ title: "Call", date: "2026-01-05", time: "07:03", allDay: false, notes: "x" });
    expect(prefillFromTime(t, "Call", true)).toEqual({ title: "Call", date: "2026-01-05", time: null, allDay: true, notes: null });
  });
});

describe("Add to Reminders", () => {
  it.each([
    [{ title: "a", due: "2026-03-01T08:15", notes: null }, { title: "a", date: "2026-03-01", time: "08:15", notes: "" }],
    [{ title: "a", due: "2026-03-01" }, { title: "a", date: "2026-03-01", time: "", notes: "" }],
    [{ title: "a", due: null, notes: "n" }, { title: "a", date: "", time: "", notes: "n" }],
  ])("initial values of %j", (prefill, want) => {
    expect(reminderInitial(prefill)).toEqual(want);
  });

  it("due", () => {
    expect(reminderDue("2026-03-01", "")).toBe("2026-03-01");
    expect(reminderDue("2026-03-01", "07:00")).toBe("2026-03-01T07:00");
    expect(reminderDue("", "07:00")).toBeNull();
  });
});

describe("Message", () => {
  const ch = (kind: "whatsapp" | "imessage" | "mail", prefill: boolean, isGroup = false) => ({ kind, prefix: "p", address: null, prefill, isGroup });
  it("buttons and outcomes", () => {
    expect(messageMainButton(ch("whatsapp", true))).toBe("Open in WhatsApp");
    expect(messageMainButton(ch("imessage", false))).toBe("Copy and open Messages");
    expect(messageOutcome("prefilled", ch("mail", true))).toBe("Opened in Mail. Check it and press send there.");
    expect(messageOutcome("copied", ch("whatsapp", false, true))).toBe("Copied. WhatsApp is open — paste it into the group and send.");
    expect(messageOutcome("copied", ch("imessage", false))).toBe("Copied. Messages is open — paste it into the chat and send.");
    expect(noChannelNote("Anna")).toBe("Quillet can't open a conversation with Anna; copy the text instead.");
    expect(cantOpenNote(ch("whatsapp", true))).toBe("WhatsApp can't be opened on this Mac: copy the text and send it from WhatsApp yourself.");
  });

  it("a file handed on, or not opened, says where it is", () => {
    expect(eventFileOutcome("/home/sam/.local/share/app.quillet.Quillet/tmp/Quillet event.ics")).toBe(
      "Saved as /home/sam/.local/share/app.quillet.Quillet/tmp/Quillet event.ics and handed to your calendar app: confirm it there. If nothing opened, open that file in your calendar.",
    );
    expect(openFailure("Error: io: No such file or directory", "/n/trip.md")).toBe(
      "Couldn't open it (io: No such file or directory). The file is at /n/trip.md.",
    );
  });

  it("author lines", () => {
    expect(authorLine(true, "Claude · sonnet")).toBe("Your saved draft. Edit it as you like, or Redraft for a new one.");
    expect(authorLine(false, "this Mac")).toBe("Drafted by the model on this Mac. Edit it as you like.");
    expect(authorLine(false, "Claude · sonnet")).toBe("Drafted by Claude · sonnet. Edit it as you like.");
  });

  it("Draft says why where nothing here can draft, and leaves the rest to the back end", () => {
    const health = (chat: boolean, cloudOnly = false) => ({ chat, embed: true, cloudOnly });
    const model = (state: string, downloadable?: boolean) =>
      ({ state, memoryGb: 32, downloaded: 0, total: 1, error: null, external: false, downloadable }) as never;
    const none = { provider: null, label: null, model: null, models: [], keyHint: null, claudeCodeInstalled: false };
    const connected = { ...none, provider: "anthropic" as const, label: "Claude" };
    expect(draftBlocked(health(false), model("missing", false), none)).toBe(NOTHING_DRAFTS_HERE);
    expect(NOTHING_DRAFTS_HERE).toContain("VANTEL_CHAT_URL, or on port 8080 of this Mac");
    const able: [string, ...Parameters<typeof draftBlocked>][] = [
      ["a cloud model connected", health(false), model("missing", false), connected],
      ["a chat server running", health(true), model("missing", false), none],
      ["a build that can set the model up", health(false), model("missing", true), none],
      ["a model that failed to start", health(false), model("failed", false), none],
      ["a cloud-only machine, whose own sentence the back end gives", health(false, true), model("cloudOnly", false), none],
      ["statuses not known yet", null, null, null],
      ["health not known yet", null, model("missing", false), none],
      ["the cloud not known yet", health(false), model("missing", false), null],
    ];
    for (const [name, ...args] of able) expect(draftBlocked(...args), name).toBeNull();
  });

  it("failures lose a leading \"Error: \" only", () => {
    expect(failureText("Error: no model")).toBe("no model");
    expect(failureText("Model Error: x")).toBe("Model Error: x");
    expect(failureText(new Error("boom"))).toBe("boom");
  });
});

class MemoryStorage {
  data = new Map<string, string>();
  full = false;
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.full) throw new DOMException("full", "QuotaExceededError");
    this.data.set(k, v);
  }
}

describe("drafts store", () => {
  const DAY = 86_400_000;
  it("keeps entries for less than three days, per person and instruction", () => {
    const s = new MemoryStorage();
    saveDraft(s, draftKey("anna", null), { text: "hi", by: "this Mac", ask: "", at: 0 });
    saveDraft(s, draftKey("anna", "say sorry"), { text: "sorry", by: "this Mac", ask: "say sorry", at: DAY });
    expect(Object.keys(readDrafts(s, 2 * DAY)).sort()).toEqual(["anna|", "anna|say sorry"]);
    expect(Object.keys(readDrafts(s, 3 * DAY - 1))).toEqual(["anna|", "anna|say sorry"]);
    expect(Object.keys(readDrafts(s, 3 * DAY))).toEqual(["anna|say sorry"]);
  });

  it("blank text removes the entry", () => {
    const s = new MemoryStorage();
    saveDraft(s, "k|", { text: "hi", by: "b", ask: "", at: 1 });
    saveDraft(s, "k|", { text: "  \n", by: "b", ask: "", at: 2 });
    expect(readDrafts(s, 3)).toEqual({});
  });

  it("an unreadable or damaged store counts as empty; bad entries are dropped", () => {
    const s = new MemoryStorage();
    for (const raw of ["{", "[1]", "null", '"x"']) {
      s.data.set(DRAFTS_KEY, raw);
      expect(readDrafts(s, 0)).toEqual({});
    }
    s.data.set(DRAFTS_KEY, JSON.stringify({ a: { text: 1, by: "b", ask: "", at: 0 }, b: { text: "t", by: "b", ask: "", at: 0 }, __proto__: { text: "x", by: "b", ask: "", at: 0 } }));
    const read = readDrafts(s, 1);
    expect(Object.keys(read)).toEqual(["b"]);
    expect(Object.getPrototypeOf(read)).toBeNull();
  });

  it("a full store is ignored", () => {
    const s = new MemoryStorage();
    s.full = true;
    expect(() => saveDraft(s, "k|", { text: "hi", by: "b", ask: "", at: 1 })).not.toThrow();
  });
});

describe("action card", () => {
  it("event and reminder lines", () => {
    expect(norm(eventCardLine({ kind: "event", title: "t", start: "2026-03-02T14:05", allDay: false, durationMinutes: 60, notes: null }))).toBe("Mon, Mar 2, 2:05 PM");
    expect(eventCardLine({ kind: "event", title: "t", start: "2026-03-02", allDay: true, durationMinutes: 60, notes: null })).toBe("Mon, Mar 2");
    expect(reminderCardLine({ kind: "reminder", title: "t", due: "2026-03-02", notes: null })).toBe("Mon, Mar 2 · Reminders");
    expect(norm(reminderCardLine({ kind: "reminder", title: "t", due: "2026-03-02T09:00", notes: null }))).toBe("Mon, Mar 2, 9:00 AM · Reminders");
    expect(reminderCardLine({ kind: "reminder", title: "t", due: null, notes: null })).toBe("No date · Reminders");
  });

  it("an event's prefill", () => {
    expect(eventPrefillOf({ kind: "event", title: "t", start: "2026-03-02T14:05", allDay: false, durationMinutes: 45, notes: "n" })).toEqual({
      title: "t", date: "2026-03-02", time: "14:05", allDay: false, durationMinutes: 45, notes: "n",
    });
    expect(eventPrefillOf({ kind: "event", title: "t", start: "2026-03-02", allDay: true, durationMinutes: 60, notes: null }).time).toBeNull();
  });
});
