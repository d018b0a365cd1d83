import { describe, expect, test } from "vitest";
import {
  CONVERSATIONS_KEY,
  loadConversations,
  mergeConversations,
  readConversations,
  saveConversations,
  storedOrder,
  type Conversation,
} from "../../../src/frame/conversations";
import {
  DEFAULT_PREFS,
  LEGACY_APP_KEY,
  LEGACY_CALENDAR_KEY,
  PREFS_KEY,
  changeSection,
  idleExpired,
  loadStoredPrefs,
  readPrefs,
} from "../../../src/frame/prefs";
import type { KeyValueStore } from "../../../src/lib/storage";

/** A store with a quota in characters that throws as a full web view store does. */
class QuotaStore implements KeyValueStore {
  data = new Map<string, string>();
  constructor(private quota = Infinity) {}
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    let used = value.length;
    for (const [k, v] of this.data) if (k !== key) used += v.length;
    if (used > this.quota) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.data.set(key, value);
  }
  removeItem(key: string) {
    this.data.delete(key);
  }
}

class BrokenStore implements KeyValueStore {
  getItem(): string | null {
    throw new Error("denied");
  }
  setItem(): void {
    throw new Error("denied");
  }
  removeItem(): void {}
}

function conv(id: string, updatedAt: number, extra: Partial<Conversation> = {}): Conversation {
  return { id, title: id, createdAt: updatedAt, updatedAt, turns: [], pinned: false, ...extra };
}

const turn = (over: Record<string, unknown> = {}) => ({
  id: "t1",
  mode: "ask",
  question: "q",
  scope: { kind: "all" },
  think: false,
  engine: "local",
  hits: [],
  thinking: "",
  answer: "a",
  status: "done",
  startedAt: 1,
  ...over,
});

describe("reading stored conversations", () => {
  test("damaged values read as an empty list", () => {
    for (const text of ["not json", "{}", "null", "42", '"x"']) {
      const store = new QuotaStore();
      store.setItem(CONVERSATIONS_KEY, text);
      expect(loadConversations(store)).toEqual([]);
    }
    expect(loadConversations(new BrokenStore())).toEqual([]);
    expect(loadConversations(null)).toEqual([]);
  });

  test("records without an id or a list of turns are dropped; wrong-typed fields get defaults", () => {
    const list = readConversations([
      { title: "no id", turns: [] },
      { id: "no-turns", title: "x" },
      { id: "", turns: [] },
      "a string",
      { id: "ok", title: 7, createdAt: "yesterday", updatedAt: 5, pinned: "yes", turns: [turn({ hits: "none", question: 3 })] },
      { id: "ok", turns: [] },
    ]);
    expect(list.map((c) => c.id)).toEqual(["ok"]);
    expect(list[0]).toMatchObject({ title: "", createdAt: 0, updatedAt: 5, pinned: false });
    expect(list[0]!.turns[0]).toMatchObject({ question: "", hits: [], answer: "a", status: "done" });
  });

  test("turns that were running when the page went away come back stopped", () => {
    const [c] = readConversations([
      { id: "c", turns: [turn({ status: "retrieving" }), turn({ id: "t2", status: "streaming" }), turn({ id: "t3", status: "error", error: "x" })] },
    ]);
    expect(c!.turns.map((t) => t.status)).toEqual(["stopped", "stopped", "error"]);
  });

  test("optional members survive a round trip; unknown turn statuses read as done", () => {
    const stored = turn({
      followups: ["a", 2, "b"],
      route: { engine: "cloud", label: "Claude · x", shared: 2, note: "partial" },
      action: { kind: "reminder", title: "Call", due: null, notes: null },
      status: "weird",
    });
    const [c] = readConversations([{ id: "c", turns: [stored] }]);
    const t = c!.turns[0]!;
    expect(t.followups).toEqual(["a", "b"]);
    expect(t.route).toEqual({ engine: "cloud", label: "Claude · x", shared: 2, note: "partial" });
    expect(t.action).toEqual({ kind: "reminder", title: "Call", due: null, notes: null });
    expect(t.status).toBe("done");
    expect("followups" in readConversations([{ id: "c", turns: [turn()] }])[0]!.turns[0]!).toBe(false);
  });
});

describe("writing conversations", () => {
  test("pinned first, then newest, cut to 200, reasoning stored empty", () => {
    const list = Array.from({ length: 230 }, (_, i) => conv(`c${i}`, i));
    list[3]!.pinned = true;
    list[229]!.turns = [turn({ thinking: "long reasoning" }) as never];
    const store = new QuotaStore();
    expect(saveConversations(list, store)).toBe(200);
    const stored = JSON.parse(store.getItem(CONVERSATIONS_KEY)!) as Conversation[];
    expect(stored).toHaveLength(200);
    expect(stored[0]!.id).toBe("c3");
    expect(stored[1]!.id).toBe("c229");
    expect(stored[199]!.id).toBe("c31");
    expect(stored[1]!.turns[0]!.thinking).toBe("");
    expect(list[229]!.turns[0]!.thinking).toBe("long reasoning");
  });

  test("a full store keeps the longest head that fits instead of nothing", () => {
    const big = "x".repeat(1000);
    const list = Array.from({ length: 10 }, (_, i) => conv(`c${i}`, i, { title: big }));
    const one = JSON.stringify(storedOrder(list).slice(0, 1)).length;
    const store = new QuotaStore(one * 4 + 10);
    store.setItem(CONVERSATIONS_KEY, "[]");
    const written = saveConversations(list, store);
    expect(written).toBe(4);
    const stored = JSON.parse(store.getItem(CONVERSATIONS_KEY)!) as Conversation[];
    expect(stored.map((c) => c.id)).toEqual(["c9", "c8", "c7", "c6"]);
  });

  test("a store that refuses every write reports it and does not throw", () => {
    expect(saveConversations([conv("a", 1)], new BrokenStore())).toBeNull();
    expect(saveConversations([conv("a", 1)], null)).toBeNull();
  });
});

describe("merging imported conversations", () => {
  test("by id: newer replaces, older is ignored, new is added, damaged is skipped", () => {
    const list = [conv("a", 10, { title: "mine" }), conv("b", 10, { title: "mine" })];
    const merged = mergeConversations(list, [
      { ...conv("a", 11, { title: "theirs" }) },
      { ...conv("b", 9, { title: "theirs" }) },
      { ...conv("b", 10, { title: "same time" }) },
      { ...conv("c", 1, { title: "new" }) },
      { title: "no id", turns: [] },
      { id: "d" },
    ]);
    expect(merged.map((c) => [c.id, c.title])).toEqual([
      ["a", "theirs"],
      ["b", "mine"],
      ["c", "new"],
    ]);
    expect(mergeConversations(list, "garbage")).toEqual(list);
  });
});

describe("preferences", () => {
  test("sections are laid over their defaults one level deep", () => {
    const p = readPrefs({ app: { think: true }, general: { lock: { enabled: true } }, calendar: { hidden: ["Work", 3] } });
    expect(p.app).toEqual({ ...DEFAULT_PREFS.app, think: true });
    // A stored lock replaces the whole default lock.
    expect(p.general.lock).toEqual({ enabled: true, idleMinutes: 0 });
    expect(p.general.theme).toBe("system");
    expect(p.calendar).toEqual({ ...DEFAULT_PREFS.calendar, hidden: ["Work"] });
  });

  test("unreadable or wrong-typed values keep the defaults; unknown fields are kept", () => {
    expect(readPrefs("garbage")).toEqual(DEFAULT_PREFS);
    const p = readPrefs({ app: { sidebar: "no", extra: 1 }, general: { theme: "purple", lock: "on" } });
    expect(p.app.sidebar).toBe(true);
    expect(p.app.extra).toBe(1);
    expect(p.general.theme).toBe("system");
    expect(p.general.lock).toEqual(DEFAULT_PREFS.general.lock);
  });

  test("the older keys are read only when the current key is absent", () => {
    const store = new QuotaStore();
    store.setItem(LEGACY_APP_KEY, JSON.stringify({ think: true, sidebar: false }));
    store.setItem(LEGACY_CALENDAR_KEY, JSON.stringify({ mode: "week" }));
    expect(loadStoredPrefs(store)).toEqual({ app: { think: true, sidebar: false }, calendar: { mode: "week" } });
    store.setItem(PREFS_KEY, "not json");
    expect(loadStoredPrefs(store)).toEqual({});
    store.setItem(PREFS_KEY, JSON.stringify({ app: { think: false } }));
    expect(loadStoredPrefs(store)).toEqual({ app: { think: false } });
    expect(loadStoredPrefs(new BrokenStore())).toEqual({});
  });

  test("a change gives a complete section, by fields or by a function", () => {
    const p1 = changeSection(DEFAULT_PREFS, "app", { think: true });
    expect(p1.app).toEqual({ ...DEFAULT_PREFS.app, think: true });
    const p2 = changeSection(p1, "app", (cur) => ({ sidebar: !cur.sidebar }));
    expect(p2.app).toEqual({ ...DEFAULT_PREFS.app, think: true, sidebar: false });
    expect(p2.general).toBe(DEFAULT_PREFS.general);
  });

  test.each([
    { name: "off", lock: { enabled: false, idleMinutes: 15 }, idle: 60 * 60_000, want: false },
    { name: "0 minutes locks only at start", lock: { enabled: true, idleMinutes: 0 }, idle: 60 * 60_000, want: false },
    { name: "exactly 15 minutes", lock: { enabled: true, idleMinutes: 15 }, idle: 15 * 60_000, want: false },
    { name: "past 15 minutes", lock: { enabled: true, idleMinutes: 15 }, idle: 15 * 60_000 + 1, want: true },
  ])("idle relock: $name", ({ lock, idle, want }) => {
    expect(idleExpired(lock, 1_000_000, 1_000_000 + idle)).toBe(want);
  });
});
