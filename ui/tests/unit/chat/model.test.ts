import { describe, expect, it } from "vitest";
import {
  applyEvent,
  askedAgain,
  buildHistory,
  chatLabels,
  chatsOf,
  conversationTitle,
  deeperOffered,
  engineChip,
  engineList,
  errorHint,
  filterChats,
  metaSuffix,
  newId,
  nothingIndexed,
  peopleAmong,
  peopleOf,
  placeholder,
  privacyLine,
  routeTag,
  scopeLabel,
  shareQuestion,
  sourcesSummary,
  suggestions,
  wireScope,
  type Chat,
  type Turn,
} from "../../../src/chat/model";
import { engineInUse } from "../../../src/frame/status";

const turn = (over: Partial<Turn>): Turn => ({
  id: "t", mode: "ask", question: "q", scope: { kind: "all" }, think: false, engine: "local", hits: [], thinking: "", answer: "",
  status: "done", startedAt: 0, ...over,
});
const hit = (source: string, heading: string, title = "t") => ({
  chunkId: 1, path: `/p/${heading}`, source, title, heading, content: "", distance: 0.1, timestamp: null,
});
const ai = (engine: string | null, over: Record<string, unknown> = {}) =>
  ({
    os: "15", apple: { available: true, whyNot: null, reason: null },
    privateCloud: { available: true, whyNot: null, reason: null }, privateCloudLimitReached: false,
    privateCloudLimitNear: false, plan: { engine, deeper: false, autoPrivateCloud: false, notice: null },
    settings: { choice: null, autoPrivateCloud: false, privateCloudConsent: false }, ...over,
  }) as never;
const cloud = (label: string | null, provider: string | null = "anthropic") =>
  ({ provider, label, model: null, models: [], keyHint: null, claudeCodeInstalled: false }) as never;
const health = (chat: boolean, embed = true, cloudOnly = false) => ({ chat, embed, cloudOnly });

describe("titles and identifiers", () => {
  it.each([
    ["white space made single", "  what   did\n Anna say?  ", "what did Anna say?"],
    ["60 characters stay whole", "x".repeat(60), "x".repeat(60)],
    ["61 characters are cut to 57 and an ellipsis", "y".repeat(61), `${"y".repeat(57)}…`],
    ["the cut is trimmed at the end", `${"a".repeat(56)} ${"b".repeat(10)}`, `${"a".repeat(56)}…`],
    ["emoji count as one each and are never halved", "😀".repeat(61), `${"😀".repeat(57)}…`],
  ])("%s", (_n, q, want) => {
    expect(conversationTitle(q)).toBe(want);
  });

  it("ids are eight base-36 digits and the time in base 36", () => {
    const id = newId(1_700_000_000_000);
    expect(id).toMatch(/^[0-9a-z]{8}/);
    expect(id.slice(8)).toBe((1_700_000_000_000).toString(36));
    expect(newId()).not.toBe(newId());
  });
});

describe("scopes", () => {
  it.each([
    [{ kind: "all" }, "All sources", {}],
    [{ kind: "notes" }, "Documents", { source: "notes" }],
    [{ kind: "whatsapp" }, "WhatsApp", { source: "whatsapp" }],
    [{ kind: "source", id: "mail", name: "Mail" }, "Mail", { source: "mail" }],
    [{ kind: "chat", id: "whatsapp/anna", name: "Anna" }, "Anna", { chat: "whatsapp/anna" }],
  ] as const)("%j", (scope, label, wire) => {
    expect(scopeLabel(scope)).toBe(label);
    expect(wireScope(scope)).toEqual(wire);
  });
});

describe("history of a follow-up", () => {
  const turns = [
    turn({ id: "1", question: "a", answer: "A", route: { engine: "privateCloud", label: null, shared: 2, note: null } }),
    turn({ id: "2", mode: "search", question: "s", answer: "S" }),
    turn({ id: "3", status: "error", answer: "E" }),
    turn({ id: "4", answer: "   " }),
    turn({ id: "5", question: "b", answer: "B", status: "stopped", route: { engine: "cloud", label: "x", shared: 1, note: null } }),
    turn({ id: "6", question: "c", answer: "C", route: { engine: "local", label: null, shared: 0, note: null } }),
    turn({ id: "7", question: "d", answer: "D", status: "streaming" }),
  ];
  it("keeps answered Ask turns before the turn asked, shared when a cloud answered", () => {
    expect(buildHistory(turns, "6")).toEqual([
      { question: "a", answer: "A", shared: true },
      { question: "b", answer: "B", shared: true },
    ]);
  });
  it("takes every turn when the turn is not found", () => {
    expect(buildHistory(turns, "zz").map((t) => t.question)).toEqual(["a", "b", "c"]);
  });
});

describe("engine in use and the engine list", () => {
  it.each([
    ["local before the status", { ai: null, health: null, cloud: null, useCloud: false }, "local"],
    ["cloud-only Mac", { ai: null, health: health(false, true, true), cloud: null, useCloud: false }, "cloud"],
    ["useCloud with a provider", { ai: null, health: health(true), cloud: cloud("Claude · x"), useCloud: true }, "cloud"],
    ["useCloud without a provider", { ai: null, health: health(true), cloud: cloud(null, null), useCloud: true }, "local"],
    ["the plan's engine once it arrived", { ai: ai("cloud"), health: null, cloud: null, useCloud: false }, "cloud"],
    ["apple when the plan has none", { ai: ai(null), health: health(true, true, true), cloud: null, useCloud: true }, "apple"],
  ] as const)("%s", (_n, inputs, want) => {
    const i = inputs as never as { ai: never; health: never; cloud: never; useCloud: boolean };
    expect(engineInUse(i.ai, i.health, i.cloud, { useCloud: i.useCloud })).toBe(want);
  });

  it("lists the engines as the statuses allow", () => {
    const noApple = ai("local", { apple: { available: false, whyNot: "x", reason: null } });
    expect(engineList({ ai: noApple, health: health(false), cloud: cloud("Claude · sonnet"), useCloud: false })).toEqual([
      { id: "apple", label: "Apple on-device", detail: "Not available", selectable: false },
      { id: "local", label: "Quillet's model", detail: "Needs setup", selectable: true },
      { id: "cloud", label: "Claude · sonnet", detail: "Leaves this Mac", selectable: true },
    ]);
    // A cloud-only Mac is not offered the local model; no status yet, no Apple item.
    expect(engineList({ ai: null, health: health(false, true, true), cloud: cloud(null), useCloud: false })).toEqual([
      { id: "cloud", label: "Cloud model", detail: "Leaves this Mac", selectable: true },
    ]);
    expect(engineList({ ai: null, health: health(true), cloud: cloud(null, null), useCloud: false })[0].detail).toBe("On this Mac");
  });

  it("shows Quillet's model as not available, and why, where this build can't get it", () => {
    const model = (state: string, downloadable?: boolean) =>
      ({ state, memoryGb: 32, downloaded: 0, total: 1, error: null, external: false, downloadable }) as never;
    const local = (h: ReturnType<typeof health>, chat: unknown) =>
      engineList({ ai: null, health: h, cloud: cloud(null, null), chat: chat as never }).find((e) => e.id === "local");
    const unavailable = {
      id: "local",
      label: "Quillet's model",
      detail: "Not available",
      selectable: false,
      reason: "This build of Quillet can't download it.",
    };
    expect(local(health(false), model("missing", false))).toEqual(unavailable);
    // A build that can set it up, an older back end that doesn't say, a status not known yet, a
    // file that is there, and a server of the user's own all keep the usual item.
    expect(local(health(false), model("missing", true))).toMatchObject({ detail: "Needs setup", selectable: true });
    expect(local(health(false), model("missing"))).toMatchObject({ detail: "Needs setup", selectable: true });
    expect(local(health(false), null)).toMatchObject({ detail: "Needs setup", selectable: true });
    expect(local(health(false), model("failed", false))).toMatchObject({ detail: "Needs setup", selectable: true });
    expect(local(health(true), model("missing", false))).toMatchObject({ detail: "On this Mac", selectable: true });
  });

  it("names the chip", () => {
    const list = engineList({ ai: null, health: health(true), cloud: cloud("Claude · s"), useCloud: false });
    expect(engineChip("cloud", list, cloud("Claude · s"))).toEqual({
      label: "Claude · s", title: "Answering with Claude · s. Your question and the passages found are sent to it.",
    });
    expect(engineChip("cloud", [], cloud(null)).title).toBe("Answering with a cloud model. Your question and the passages found are sent to it.");
    expect(engineChip("apple", list, null)).toEqual({ label: "Choose a model", title: "Answering on this Mac" });
  });
});

describe("error hints", () => {
  it.each([
    ["error sending request for url (http://127.0.0.1:8081/embedding)", "The local embedding model isn't reachable. Check Settings."],
    ["localhost refused: Embedding server down", "The local embedding model isn't reachable. Check Settings."],
    ["connection refused 127.0.0.1:8080", "The local chat model isn't running. Set it up in Settings, or switch to a cloud model."],
    // The program's own text for an embedding server it started on a port of its choosing.
    [
      "network: Failed to connect to 127.0.0.1 port 41234 after 0 ms: Couldn't connect to server (embedding server)",
      "The local embedding model isn't reachable. Check Settings.",
    ],
    ["http://LOCALHOST:9/", "http://LOCALHOST:9/"],
    ["network: timed out", "Couldn't reach the cloud model. Check your internet connection, or switch to the local model."],
    ["Error Sending Request to api", "Couldn't reach the cloud model. Check your internet connection, or switch to the local model."],
    ["<script>alert(1)</script>", "<script>alert(1)</script>"],
  ])("%j", (error, want) => {
    expect(errorHint(error)).toBe(want);
  });
});

describe("answer events change their turn", () => {
  it("follows one answer from retrieving to done", () => {
    let t = turn({ status: "retrieving" });
    const hits = [hit("notes", "Plans")];
    const events = [
      { event: "query", data: { text: "standalone" } },
      { event: "sources", data: { hits } },
      { event: "confirmShare", data: { request: 7, count: 1, label: "Claude · s" } },
      { event: "consent", data: { request: 7 } },
      { event: "route", data: { engine: "cloud", label: "Claude · s", shared: 1, note: null } },
      { event: "notice", data: { text: "n" } },
      { event: "thinking", data: { text: "hm" } },
      { event: "thinking", data: { text: "m" } },
      { event: "token", data: { text: "Hel" } },
      { event: "token", data: { text: "lo" } },
      { event: "followups", data: { questions: ["next?"] } },
      { event: "done", data: { timings: { predicted_per_second: 12.6 }, stopped: false } },
    ];
    const seen: Partial<Turn>[] = [];
    for (const ev of events) {
      t = applyEvent(t, ev as never, 99);
      seen.push({ status: t.status, confirm: t.confirm, consent: t.consent });
    }
    expect(seen[1].status).toBe("streaming");
    expect(seen[3]).toMatchObject({ confirm: { request: 7, count: 1, label: "Claude · s" }, consent: { request: 7 } });
    expect(seen[4]).toMatchObject({ confirm: undefined, consent: undefined });
    expect(t).toMatchObject({
      rewritten: "standalone", hits, engine: "cloud", notice: "n", thinking: "hmm", answer: "Hello",
      followups: ["next?"], status: "done", finishedAt: 99, timings: { predicted_per_second: 12.6 },
    });
    expect(metaSuffix(t)).toBe(" · 13 tok/s");
  });

  it("replace swaps the answer; a stopped done ends as stopped; an unknown event ends as done", () => {
    let t = applyEvent(turn({ answer: "old", status: "streaming" }), { event: "replace", data: { text: "new" } } as never, 1);
    expect(t.answer).toBe("new");
    expect(applyEvent(t, { event: "done", data: { timings: null, stopped: true } } as never, 2).status).toBe("stopped");
    t = applyEvent(turn({ status: "streaming", confirm: { request: 1, count: 1, label: "x" } }), { event: "mystery", data: {} } as never, 3);
    expect(t).toMatchObject({ status: "done", finishedAt: 3, confirm: undefined, timings: null });
  });

  it("asking again clears what the last answer brought", () => {
    const full = turn({
      id: "x", mode: "ask", question: "q", scope: { kind: "notes" }, engine: "cloud", hits: [hit("notes", "a")], thinking: "t",
      answer: "a", status: "done", rewritten: "r", route: { engine: "cloud", label: "c", shared: 1, note: null },
      notice: "n", followups: ["f"], timings: {}, error: "e", action: { kind: "reminder", title: "x", due: null, notes: null },
      finishedAt: 5,
    });
    expect(askedAgain(full, true, "privateCloud", 10)).toEqual({
      id: "x", mode: "ask", question: "q", scope: { kind: "notes" }, think: true, engine: "privateCloud", hits: [], thinking: "",
      answer: "", status: "retrieving", startedAt: 10,
    });
  });
});

describe("turn texts", () => {
  it("share questions", () => {
    expect(shareQuestion(1, "Claude · sonnet-4")).toBe("Share 1 passage with Claude?");
    expect(shareQuestion(3, "Gemini")).toBe("Share 3 passages with Gemini?");
  });

  it.each([
    [{ engine: "privateCloud", label: null, shared: 2, note: null }, "cloud", "Apple Private Cloud · 2 shared",
      "Apple can't see or store these passages, but they did leave this Mac. See them in Settings → Privacy → Shared history.", true],
    [{ engine: "privateCloud", label: null, shared: 1, note: "partial" }, "cloud", "Apple Private Cloud · 1 shared",
      "Private matches were left out and stayed on this Mac. Apple can't see or store these passages, but they did leave this Mac. See them in Settings → Privacy → Shared history.", true],
    [{ engine: "cloud", label: "Claude · sonnet", shared: 4, note: null }, "cloud", "Claude · 4 shared",
      "These passages were sent to Claude · sonnet. See them all in Settings → Privacy → Shared history.", true],
    [{ engine: "cloud", label: "Claude · sonnet", shared: 2, note: "partial" }, "cloud", "Claude · 2 shared",
      "Private matches were left out and stayed on this Mac.", true],
    [{ engine: "apple", label: null, shared: 0, note: "private" }, "lock", "On this Mac",
      "Some matches are private, so Apple's on-device model answered and nothing left this Mac.", false],
    [{ engine: "local", label: null, shared: 0, note: "private" }, "lock", "On this Mac",
      "Some matches are private, so the local model answered and nothing left this Mac.", false],
    [{ engine: "local", label: null, shared: 0, note: "kept" }, "lock", "On this Mac", "You kept this question on this Mac.", false],
  ])("route tag %#", (route, icon, text, title, showsSources) => {
    expect(routeTag(route)).toEqual({ icon, text, title, showsSources });
  });

  it("no tag for a plain local route or none", () => {
    expect(routeTag({ engine: "local", label: null, shared: 0, note: null })).toBeNull();
    expect(routeTag(undefined)).toBeNull();
  });

  it("meta suffix", () => {
    expect(metaSuffix(turn({ think: true, engine: "local" }))).toBe(" · reasoning on");
    expect(metaSuffix(turn({ think: true, engine: "" }))).toBe(" · reasoning on");
    expect(metaSuffix(turn({ think: true, engine: "cloud", timings: { predicted_per_second: "fast" } }))).toBe("");
  });

  it("deeper answers", () => {
    const deeper = ai("apple", {});
    (deeper as unknown as { plan: { deeper: boolean } }).plan.deeper = true;
    expect(deeperOffered(turn({ engine: "apple" }), deeper)).toBe(true);
    expect(deeperOffered(turn({ engine: "cloud" }), deeper)).toBe(false);
    expect(deeperOffered(turn({ engine: "privateCloud" }), deeper)).toBe(false);
    expect(deeperOffered(turn({ mode: "search" }), deeper)).toBe(false);
    expect(deeperOffered(turn({ engine: "apple" }), ai("apple"))).toBe(false);
  });

  it("people of an answer: distinct conversation names, no notes, calendar or reminders, at most five", () => {
    const hits = [
      hit("notes", "Anna"), hit("calendar", "Chat with Cal"), hit("reminders", "Rem"),
      ...["Anna", "Ben", "Anna", "Cleo", "Dana", "Eve", "Finn"].map((n) => hit("whatsapp", `Chat with ${n} · x`)),
      hit("mail", ""),
    ];
    expect(peopleOf(hits)).toEqual(["Anna", "Ben", "Cleo", "Dana", "Eve"]);
  });

  it("sources summary", () => {
    const hits = ["A", "B", "A", "C", "D"].map((h) => hit("notes", h));
    expect(sourcesSummary(hits)).toEqual({ count: "5 sources", titles: "A, B, C" });
    expect(sourcesSummary(hits.slice(0, 1)).count).toBe("1 source");
  });

  it("placeholders", () => {
    expect([placeholder("search", true), placeholder("ask", true), placeholder("ask", false)]).toEqual([
      "Search everything…", "Ask a follow-up…", "Ask Quillet…",
    ]);
  });
});

const status = (over: Record<string, unknown> = {}) =>
  ({
    notesDir: null, state: "idle", docs: 0, chunks: 0, sources: [], whatsappEnabled: false, whatsappChunks: 0,
    whatsappLastSync: null, progressDone: 0, progressTotal: 0, currentFile: null, lastError: null, failedFiles: [], ...over,
  }) as never;
const source = (id: string, chunks: number, enabled = true, error: string | null = null) => ({
  id, name: id, enabled, chunks, lastSync: null, error,
});
const chat = (name: string): Chat => ({ id: `w/${name}`, name, lastActive: 0, source: "whatsapp" });

describe("empty state", () => {
  it("nothing indexed only when idle with no chunks anywhere", () => {
    expect(nothingIndexed(null)).toBe(false);
    expect(nothingIndexed(status())).toBe(true);
    expect(nothingIndexed(status({ state: "scanning" }))).toBe(false);
    expect(nothingIndexed(status({ sources: [source("mail", 0), source("whatsapp", 5, false)] }))).toBe(true);
    expect(nothingIndexed(status({ sources: [source("mail", 3)] }))).toBe(false);
  });

  it.each([
    ["all of them, cut to four", status({ notesDir: "/n", docs: 2, sources: [source("calendar", 1), source("mail", 1)] }), [chat("Anna"), chat("Ben")],
      ["What's the latest with Anna?", "What did Ben and I plan recently?", "What's on my calendar this week?", "Did I promise anyone anything this week?"]],
    ["without chats the next ones move up", status({ notesDir: "/n", docs: 1, sources: [source("calendar", 1, true, "denied"), source("reminders", 1)] }), [],
      ["Summarise my most recent journal entry", "What open tasks are in my notes?"]],
    ["one chat, a notes folder without documents", status({ notesDir: "/n", docs: 0, sources: [source("whatsapp", 0)] }), [chat("Anna")],
      ["What's the latest with Anna?", "Did I promise anyone anything this week?"]],
    ["disabled sources count for nothing", status({ sources: [source("calendar", 1, false), source("mail", 1, false)] }), [], []],
  ])("suggestions: %s", (_n, st, chats, want) => {
    expect(suggestions(st, chats)).toEqual(want);
  });

  it.each([
    ["cloud with a label", "cloud", cloud("Claude · s"), null, "Answers by Claude · s. Your index stays on this Mac."],
    ["cloud without one", "cloud", cloud(null, null), null, "This Mac answers with a cloud model: connect one in Settings. Your index stays on this Mac."],
    ["no engine in the plan", "apple", null, ai(null), "Search runs entirely on this Mac"],
    ["apple", "apple", null, ai("apple"), "Answers by Apple's on-device model. Runs entirely on this Mac"],
    ["local", "local", null, null, "Runs entirely on this Mac"],
  ])("privacy line: %s", (_n, engine, cl, status_, want) => {
    expect(privacyLine(engine, cl, status_)).toBe(want);
  });

  it("chats are people and groups: a calendar's weeks and a reminders list are not", () => {
    const stored = [
      { prefix: "calendar://Home", name: "Calendar: Home", lastActive: 9, source: "calendar" },
      { prefix: "reminders://Reminders", name: "Reminders: Reminders", lastActive: 8, source: "reminders" },
      { prefix: "whatsapp://chat/1", name: "Anna", lastActive: 7, source: "whatsapp" },
      { prefix: "imessage://chat/2", name: "Ben", lastActive: 6, source: "imessage" },
      { prefix: "mail://thread/3", name: "Cleo", lastActive: 5, source: "mail" },
    ];
    const chats = chatsOf(stored);
    expect(chats.map((c) => c.name)).toEqual(["Anna", "Ben", "Cleo"]);
    expect(suggestions(status(), chats).slice(0, 2)).toEqual(["What's the latest with Anna?", "What did Ben and I plan recently?"]);
  });

  it("a person with two numbers is one person to ask about, and two conversations told apart", () => {
    // Newest first, as the back end lists them: Ana on Messages from two numbers, and on WhatsApp.
    const stored = [
      { prefix: "imessage://chat/1", name: "Ana Lima", lastActive: 9, source: "imessage", address: "+49 151 111" },
      { prefix: "imessage://chat/2", name: "Ana Lima", lastActive: 8, source: "imessage", address: "+49 151 222" },
      { prefix: "whatsapp://chat/3", name: "Ana Lima", lastActive: 7, source: "whatsapp", address: null },
      { prefix: "imessage://chat/4", name: "Ben", lastActive: 6, source: "imessage", address: null },
      { prefix: "imessage://chat/5", name: "Cleo", lastActive: 5, source: "imessage" },
      { prefix: "imessage://chat/6", name: "cleo", lastActive: 4, source: "imessage" },
    ];
    const chats = chatsOf(stored);
    expect(peopleAmong(chats).map((c) => c.id)).toEqual(["imessage://chat/1", "imessage://chat/4", "imessage://chat/5"]);
    expect(suggestions(status(), chats).slice(0, 2)).toEqual(["What's the latest with Ana Lima?", "What did Ben and I plan recently?"]);
    const labels = chatLabels(chats);
    expect(chats.map((c) => labels.get(c.id))).toEqual([
      "Ana Lima · +49 151 111",
      "Ana Lima · +49 151 222",
      "Ana Lima · WhatsApp",
      "Ben",
      // Same app, no address from an older back end: their dates tell them apart.
      "Cleo",
      "cleo",
    ]);
  });

  it("the chat filter ignores case and keeps the first 50", () => {
    const chats = Array.from({ length: 80 }, (_, i) => chat(`Group ${i}`));
    expect(filterChats(chats, "group").length).toBe(50);
    expect(filterChats([chat("Anna"), chat("hANNAh"), chat("Ben")], "ANNA").map((c) => c.name)).toEqual(["Anna", "hANNAh"]);
  });
});
