import { describe, expect, it } from "vitest";
import { findBackEndFile } from "../backEnd";
import {
  failedFileName,
  litEntry,
  modelsBadge,
  pageKey,
  pageOf,
  profileEntry,
  sourcesBadge,
  withoutErrorPrefix,
  type CloudLike,
  type IndexLike,
  type SourceLike,
} from "../../../src/settings/rules";
import { labelsSaved, selfTestRow } from "../../../src/settings/pages/aboutRules";
import {
  appLockDescription,
  backupName,
  exportDialog,
  importDialog,
  loginItemRow,
  restoredText,
} from "../../../src/settings/pages/generalRules";
import {
  chatModelRow,
  downloadBar,
  engineChoices,
  modelOptions,
  privateCloudSection,
  PROVIDERS,
  type AiLike,
  type ChatModelLike,
} from "../../../src/settings/pages/modelsRules";
import { neverShareText, pickerRows, sharedLine, shareRows } from "../../../src/settings/pages/privacyRules";
import { profileHead } from "../../../src/settings/pages/profileRules";
import {
  NOTES_DIALOG,
  OFF_TEXT,
  offText,
  progressLine,
  shownFolder,
  sourceLine,
  sourceState,
  turnOffConfirmation,
} from "../../../src/settings/pages/sourcesRules";
import { canRebuild, filesText, indexState, otherLastError, passages } from "../../../src/settings/pages/storageRules";

const source = (over: Partial<SourceLike>): SourceLike => ({
  id: "mail",
  name: "Mail",
  enabled: true,
  chunks: 0,
  lastSync: null,
  error: null,
  ...over,
});

const index = (over: Partial<IndexLike> = {}): IndexLike => ({
  state: "idle",
  notesDir: "/Users/ann/Notes",
  docs: 3,
  chunks: 10,
  progressDone: 0,
  progressTotal: 0,
  currentFile: null,
  lastError: null,
  failedFiles: [],
  sources: [],
  ...over,
});

const cloud = (over: Partial<CloudLike> = {}): CloudLike => ({
  provider: null,
  label: null,
  model: null,
  models: [],
  keyHint: null,
  claudeCodeInstalled: false,
  ...over,
});

const chat = (over: Partial<ChatModelLike>): ChatModelLike => ({
  state: "missing",
  memoryGb: 32,
  downloaded: 0,
  total: 5_600_000_000,
  error: null,
  external: false,
  ...over,
});

const ai = (over: Partial<AiLike> = {}): AiLike => ({
  os: "27.0",
  apple: { available: true, whyNot: null },
  privateCloud: { available: true, whyNot: null },
  privateCloudLimitReached: false,
  settings: { choice: null, autoPrivateCloud: true },
  ...over,
});

describe("profile entry", () => {
  it.each([
    ["Ann Lee", "AL"],
    ["ann lee mason", "AL"],
    ["Émile Zola", "ÉZ"],
    ["O'Brien, Pat", "OP"],
    ["!!! ???", "#"],
    ["🙂 Ann", "A"],
  ])("the entry of %j shows %j", (name, want) => {
    expect(profileEntry(name).initials).toBe(want);
  });

  it("shows ? and Add your name without a name", () => {
    expect(profileEntry("")).toEqual({ initials: "?", name: "Add your name", line: "Profile on this Mac" });
    expect(profileEntry("   ").initials).toBe("?");
    expect(profileEntry("Ann Lee")).toEqual({ initials: "AL", name: "Ann Lee", line: "Profile on this Mac" });
  });

  it.each([
    [" Bo ", "Ann", "Bo"],
    ["   ", "Ann", "Ann"],
    ["", "", "Your profile"],
  ])("head while editing %j over %j is %j", (editing, saved, want) => {
    expect(profileHead(editing, saved)).toBe(want);
  });

  it("drops only a leading Error: from refusals", () => {
    expect(withoutErrorPrefix("Error: bad address")).toBe("bad address");
    expect(withoutErrorPrefix("bad Error: address")).toBe("bad Error: address");
  });
});

describe("page list", () => {
  it("lights the parent of a child page and keys a source page by its id", () => {
    expect(litEntry("source")).toBe("sources");
    expect(litEntry("history")).toBe("privacy");
    expect(litEntry("models")).toBe("models");
    expect(pageKey({ id: "source", source: "mail" })).not.toBe(pageKey({ id: "source", source: "imessage" }));
  });
});

describe("badges", () => {
  it("counts enabled sources with an error", () => {
    expect(sourcesBadge(null)).toBeNull();
    expect(sourcesBadge(index({ sources: [source({ error: "x", enabled: false })] }))).toBeNull();
    expect(sourcesBadge(index({ sources: [source({ error: "x" })] }))).toBe("1 source need attention");
    expect(sourcesBadge(index({ sources: [source({ error: "x" }), source({ id: "b", error: "y" })] }))).toBe(
      "2 sources need attention",
    );
  });

  it.each([
    ["unknown health", null, cloud(), null],
    ["embedding down", { chat: true, embed: false, cloudOnly: false }, null, "A model needs attention"],
    ["cloud-only without provider", { chat: false, embed: true, cloudOnly: true }, cloud(), "A model needs attention"],
    ["cloud-only, cloud status unknown", { chat: false, embed: true, cloudOnly: true }, null, null],
    ["cloud-only with provider", { chat: false, embed: true, cloudOnly: true }, cloud({ provider: "openai" }), null],
    ["chat down but not cloud-only", { chat: false, embed: true, cloudOnly: false }, cloud(), null],
  ])("models: %s", (_, health, c, want) => {
    expect(modelsBadge(health, c)).toBe(want);
  });
});

describe("general", () => {
  it.each([
    [null, false, true, "Start Quillet when you log in to your Mac, so it stays up to date."],
    ["on", true, false, "Start Quillet when you log in to your Mac, so it stays up to date."],
    ["off", false, false, "Start Quillet when you log in to your Mac, so it stays up to date."],
    ["needsApproval", true, false, "needsApproval"],
    ["unavailable", false, true, "Available in the installed app."],
  ] as const)("login item %s", (state, checked, disabled, description) => {
    expect(loginItemRow(state)).toEqual({ checked, disabled, description });
  });

  it.each([
    [null, "Lock Quillet when it opens."],
    [true, "Lock Quillet when it opens."],
    [false, "This Mac can't confirm its owner (no Touch ID or password set)."],
  ])("app lock available %s", (available, want) => {
    expect(appLockDescription(available)).toBe(want);
  });

  it.each([
    ["2026-12-13T23:59:59.999Z", "Quillet backup 2026-12-13.json"],
    ["2026-12-14T00:00:00.000Z", "Quillet backup 2026-12-14.json"],
    // Just after local midnight in Berlin the UTC date is still the day before.
    ["2026-12-13T23:30:00+00:00", "Quillet backup 2026-12-13.json"],
  ])("backup at %s is named %s", (at, want) => {
    expect(backupName(new Date(at))).toBe(want);
  });

  it("gives the file dialogs their titles, filter and the suggested name", () => {
    const filters = [{ name: "Quillet backup", extensions: ["json"] }];
    expect(exportDialog(new Date("2026-12-14T00:30:00+01:00"))).toEqual({
      title: "Export Quillet backup",
      defaultName: "Quillet backup 2026-12-13.json",
      filters,
    });
    expect(importDialog()).toEqual({ title: "Import Quillet backup", filters });
    expect(NOTES_DIALOG).toEqual({ title: "Choose your notes folder" });
  });

  it.each([
    [0, "Backup restored."],
    [1, "Backup restored · 1 conversation."],
    [2, "Backup restored · 2 conversations."],
  ])("restored with %i conversations", (n, want) => {
    expect(restoredText(n)).toBe(want);
  });
});

describe("about", () => {
  it("describes the self-test or its absence", () => {
    expect(selfTestRow(null)).toEqual({ description: "Runs once when a new local model is first used.", value: "Not run yet" });
    expect(selfTestRow({ model: "qwen", cases: 12, precision: 0.875, recall: 0.664 })).toEqual({
      description: "qwen · 12 built-in test conversations",
      value: "88% precise · finds 66%",
    });
  });

  it("counts labelled conversations", () => {
    expect(labelsSaved("/tmp/l.jsonl", 1)).toBe("Saved 1 labelled conversation to /tmp/l.jsonl");
    expect(labelsSaved("/tmp/l.jsonl", 0)).toBe("Saved 0 labelled conversations to /tmp/l.jsonl");
  });
});

describe("sources", () => {
  it.each([
    ["/Users/ann/Notes", "~/Notes"],
    ["/Users/ann", "~"],
    ["/home/ann/Documents/notes", "~/Documents/notes"],
    ["/Users/", "/Users/"],
    ["/Usersx/ann/Notes", "/Usersx/ann/Notes"],
    ["/srv/notes", "/srv/notes"],
  ])("folder %s shows as %s", (path, want) => {
    expect(shownFolder(path)).toBe(want);
  });

  const rel = (t: string) => `rel(${t})`;
  it.each([
    ["checking wins", source({ error: "x" }), true, "Checking…", "checking"],
    ["Full Disk Access", source({ error: "Quillet needs Full Disk Access to read it" }), false, "Needs Full Disk Access", "warning"],
    ["other error", source({ error: "database is locked" }), false, "Couldn't sync", "warning"],
    ["synced", source({ chunks: 12345, lastSync: "2026-12-13 10:00" }), false, "12,345 items · synced rel(2026-12-13 10:00)", "plain"],
    ["never synced", source({}), false, "Syncing…", "plain"],
    ["off, known", source({ id: "whatsapp", enabled: false, error: "x" }), false, "Chats from WhatsApp for Mac", "plain"],
    ["off, unknown id", source({ id: "notion", enabled: false }), false, "Off", "plain"],
  ])("line: %s", (_, s, checking, text, kind) => {
    expect(sourceLine(s, checking, rel)).toEqual({ text, kind });
  });

  it("a source that is off is named as this platform names it", () => {
    const off = source({ id: "whatsapp", enabled: false });
    expect(sourceLine(off, false, rel, "mac").text).toBe("Chats from WhatsApp for Mac");
    expect(sourceLine(off, false, rel, "linux").text).toBe("Chats from WhatsApp");
    for (const id of Object.keys(OFF_TEXT)) expect(offText(id, "linux")).not.toMatch(/\bMac\b/);
  });

  it.each([
    [source({}), true, "Checking"],
    [source({ error: "x", lastSync: "t" }), false, "Not syncing"],
    [source({ lastSync: "t" }), false, "Up to date"],
    [source({}), false, "Syncing"],
  ])("state %#", (s, checking, want) => {
    expect(sourceState(s, checking)).toBe(want);
  });

  it("confirms turning off with and without items", () => {
    expect(turnOffConfirmation({ name: "Mail", chunks: 1234 })).toEqual({
      title: "Turn off Mail?",
      body: "Its 1,234 items are removed from the index. Nothing in Mail itself is touched. Turn it back on any time to sync again.",
      confirm: "Turn off",
      danger: true,
    });
    expect(turnOffConfirmation({ name: "Mail", chunks: 0 }).body).toBe(
      "Nothing in Mail itself is touched. Turn it back on any time to sync again.",
    );
  });

  it("writes the progress line and its bar", () => {
    expect(progressLine(index())).toBeNull();
    expect(progressLine(index({ state: "indexing", progressDone: 1200, progressTotal: 3400, currentFile: "/a/b/c.md" }))).toEqual({
      label: "Indexing 1,200 of 3,400",
      file: "c.md",
      percent: (1200 / 3400) * 100,
    });
    expect(progressLine(index({ state: "scanning" }))).toEqual({ label: "Scanning 0 of 0", file: null, percent: 5 });
  });

  it("counts passages of enabled sources only and words the index state", () => {
    const ix = index({ chunks: 10, sources: [source({ chunks: 5 }), source({ chunks: 100, enabled: false })] });
    expect(passages(ix)).toBe(15);
    expect(indexState(null)).toBe("Checking");
    expect(indexState(index({ state: "scanning", progressDone: 2, progressTotal: 9 }))).toBe("Scanning 2 of 9");
    expect(indexState(index({ lastError: "boom" }))).toBe("Last run failed");
    expect(indexState(index())).toBe("Up to date");
    const failed = [
      { path: "/home/sam/Notes/trips/lisbon.docx", reason: "cannot start \"/x/textutil\": No such file or directory" },
      { path: "/home/sam/Notes/b.pdf", reason: "PDF: not a PDF file" },
    ];
    expect(indexState(index({ failedFiles: failed }))).toBe("2 files could not be read");
    expect(indexState(index({ failedFiles: failed, lastError: "boom" }))).toBe("Last run failed");
    // A rebuild whose only error is a file the list already names did not fail.
    const repeat = `${failed[1]!.path}: ${failed[1]!.reason} (and 1 more failure)`;
    expect(indexState(index({ failedFiles: failed, lastError: repeat }))).toBe("2 files could not be read");
  });

  it.each([
    [0, true, "Reading files…"],
    [0, false, "No files"],
    [1, false, "1 file"],
    [1, true, "1 file"],
    [2400, false, "2,400 files"],
  ])("%i documents while busy %s read %j", (docs, busy, want) => {
    expect(filesText(docs, busy)).toBe(want);
  });

  it("names a failed file inside the notes folder and drops a last error the list repeats", () => {
    expect(failedFileName("/home/sam/Notes/trips/lisbon.docx", "/home/sam/Notes")).toBe("trips/lisbon.docx");
    expect(failedFileName("/home/sam/Notes/a.md", "/home/sam/Notes/")).toBe("a.md");
    expect(failedFileName("/home/sam/NotesOld/a.md", "/home/sam/Notes")).toBe("/home/sam/NotesOld/a.md");
    expect(failedFileName("/home/sam/Notes/a.md", null)).toBe("/home/sam/Notes/a.md");
    const failedFiles = [{ path: "/n/b.pdf", reason: "PDF: not a PDF file" }];
    expect(otherLastError({ lastError: "/n/b.pdf: PDF: not a PDF file (and 2 more failures)", failedFiles })).toBeNull();
    expect(otherLastError({ lastError: "notes folder /n: Permission denied", failedFiles })).toBe("notes folder /n: Permission denied");
    expect(otherLastError({ lastError: null, failedFiles })).toBeNull();
  });

  it.each([
    [null, false],
    [index(), true],
    [index({ state: "indexing" }), false],
    [index({ notesDir: null }), false],
  ])("rebuild allowed %#", (ix, want) => {
    expect(canRebuild(ix)).toBe(want);
  });
});

describe("chat-model row", () => {
  it.each([
    ["unknown", null, "Qwen3.5 9B", { word: "Checking", tone: "plain" }, null],
    ["missing", chat({}), "Qwen3.5 9B · 5.6 GB download, one time", { button: "Download" }, null],
    ["partly", chat({ downloaded: 1_250_000_000 }), "Qwen3.5 9B · 1.3 of 5.6 GB downloaded", { button: "Resume" }, null],
    ["downloading", chat({ state: "downloading", downloaded: 2_800_000_000 }), "Downloading · 2.8 of 5.6 GB", { button: "Pause" }, 50],
    ["downloading, barely begun", chat({ state: "downloading", downloaded: 1_000 }), "Downloading · 0.0 of 5.6 GB", { button: "Pause" }, 2],
    ["verifying", chat({ state: "verifying", downloaded: 5_600_000_000 }), "Checking the download…", { word: "Checking", tone: "busy" }, 100],
    ["starting", chat({ state: "starting" }), "Loading the model…", { word: "Starting", tone: "busy" }, null],
    ["ready", chat({ state: "ready" }), "Qwen3.5 9B", { word: "Running", tone: "good" }, null],
    ["ready, external", chat({ state: "ready", external: true }), "Qwen3.5 9B · a server you started", { word: "Running", tone: "good" }, null],
    ["failed with error", chat({ state: "failed", error: "port in use" }), "port in use", { button: "Try again" }, null],
    ["failed without", chat({ state: "failed" }), "Didn't start", { button: "Try again" }, null],
    // A download that failed says why where its button is.
    ["missing after a failed download", chat({ error: "network: Could not resolve host" }), "network: Could not resolve host", { button: "Download" }, null],
    ["partly, cut off", chat({ downloaded: 1_250_000_000, error: "The download was cut off." }), "The download was cut off.", { button: "Resume" }, null],
    ["missing, not downloadable in this build", chat({ downloadable: false }), "Qwen3.5 9B · this build of Quillet can't download it", { word: "Not available", tone: "plain" }, null],
    ["missing, downloadable", chat({ downloadable: true }), "Qwen3.5 9B · 5.6 GB download, one time", { button: "Download" }, null],
  ])("%s", (_, s, description, control, bar) => {
    const row = chatModelRow(s);
    expect(row.description).toBe(description);
    expect(row.control).toEqual(control);
    expect(row.bar).toBe(bar);
  });

  it("marks a failure in a bad tone", () => {
    expect(chatModelRow(chat({ state: "failed" })).descriptionTone).toBe("bad");
    expect(chatModelRow(chat({ error: "The chat model's checksum is not configured" })).descriptionTone).toBe("bad");
  });

  it("says before any press how to answer while this build cannot download the model", () => {
    const row = chatModelRow(chat({ downloadable: false, error: null }));
    expect(row.note).toContain("VANTEL_CHAT_URL");
    expect(row.note).toContain("port 8080");
    expect(row.note).toContain("cloud model");
    expect(chatModelRow(chat({})).note).toBeNull();
  });

  it.each([
    [0, 0, 2],
    [0, 100, 2],
    [50, 100, 50],
    [200, 100, 100],
  ])("bar of %i / %i is %i %", (d, t, want) => {
    expect(downloadBar(d, t)).toBe(want);
  });
});

describe("models", () => {
  it.each([
    ["macOS 26 has no section", ai({ os: "26.3" }), "apple", null],
    ["unknown status has no section", null, "apple", null],
    ["27, available, apple", ai(), "apple", { checked: true, disabled: false, description: "Only when a question needs more of your sources than fit on this Mac." }],
    ["27, engine local", ai(), "local", { checked: true, disabled: true, description: "Only when a question needs more of your sources than fit on this Mac." }],
    [
      "27, limit reached",
      ai({ privateCloudLimitReached: true }),
      "apple",
      { checked: true, disabled: false, description: "Today's limit is reached. Answers stay on this Mac until it resets." },
    ],
    [
      "27, unavailable with reason",
      ai({ privateCloud: { available: false, whyNot: "Apple Private Cloud isn't ready on this Mac yet." } }),
      "apple",
      { checked: true, disabled: true, description: "Apple Private Cloud isn't ready on this Mac yet." },
    ],
    ["27, unavailable", ai({ privateCloud: { available: false, whyNot: null } }), "apple", { checked: true, disabled: true, description: "Not available on this Mac." }],
    ["28.1", ai({ os: "28.1", settings: { choice: null, autoPrivateCloud: false } }), "privateCloud", { checked: false, disabled: true, description: "Only when a question needs more of your sources than fit on this Mac." }],
  ])("Private Cloud: %s", (_, status, engine, want) => {
    expect(privateCloudSection(status, engine)).toEqual(want);
  });

  it("offers three engines once the status is known", () => {
    const health = { chat: true, embed: true, cloudOnly: false };
    const rows = engineChoices(ai(), "privateCloud", health, chat({}), cloud({ provider: "openai", label: "GPT-5" }));
    expect(rows).toEqual([
      { id: "apple", label: "Apple Intelligence", on: true, disabled: false, description: "Built into macOS. Private: runs on this Mac, no download." },
      { id: "local", label: "Quillet's model", on: false, disabled: false, description: "Private and works offline. Nothing leaves this Mac." },
      { id: "cloud", label: "Your own API key", on: false, disabled: false, description: "GPT-5 · faster, sees only the passages each question needs" },
    ]);
  });

  it("names the engines differently before the status, and disables what cannot answer", () => {
    const rows = engineChoices(null, "local", { chat: false, embed: true, cloudOnly: true }, null, cloud());
    expect(rows.map((r) => [r.id, r.label, r.on, r.disabled, r.description])).toEqual([
      ["local", "This Mac", true, true, "Needs 16 GB of memory. This Mac has less."],
      ["cloud", "Cloud model", false, true, "Connect a provider below to use it."],
    ]);
    const known = engineChoices(
      ai({ apple: { available: false, whyNot: null } }),
      "cloud",
      null,
      chat({ state: "cloudOnly", memoryGb: 8 }),
      cloud({ provider: "anthropic" }),
    );
    expect(known[0]).toMatchObject({ disabled: true, description: "Not available on this Mac." });
    expect(known[1]).toMatchObject({ disabled: true, description: "Needs 16 GB of memory. This Mac has 8 GB." });
    expect(known[2]).toMatchObject({ on: true, description: "Claude (Anthropic) · faster, sees only the passages each question needs" });
  });

  it.each([
    ["this build cannot download it", { state: "missing", downloadable: false }, true],
    ["a download is possible", { state: "missing", downloadable: true }, false],
    ["on disk but not started", { state: "failed", downloadable: false }, false],
    ["an older back end", { state: "missing" }, false],
  ] as const)("Quillet's model as a choice when %s", (_, model, unobtainable) => {
    const local = engineChoices(ai(), "apple", null, chat(model), cloud())[1];
    expect(local.disabled).toBe(unobtainable);
    expect(local.description.includes("can't download it")).toBe(unobtainable);
  });

  it("keeps a model the provider no longer offers at the top", () => {
    expect(modelOptions(cloud({ model: "old", models: ["a", "b"] }))).toEqual(["old", "a", "b"]);
    expect(modelOptions(cloud({ model: "b", models: ["a", "b"] }))).toEqual(["a", "b"]);
  });
});

// The link opener accepts https addresses on the hosts its allow-list names; each key page must
// pass that same rule, read from the back end's own list.
describe("providers' key pages", () => {
  const header = findBackEndFile("commands.hpp", /kLinkHosts/).text;
  const list = /kLinkHosts\[\]\s*=\s*\{([^}]*)\}/.exec(header)?.[1] ?? "";
  const hosts = [...list.matchAll(/"([^"]+)"/g)].map((m) => m[1]);

  it("reads the allow-list", () => {
    expect(hosts.length).toBeGreaterThan(0);
  });

  it.each(PROVIDERS.map((p) => [p.id, p.keyPage]))("%s: %s", (_, page) => {
    const url = new URL(page);
    expect(url.protocol).toBe("https:");
    expect(hosts).toContain(url.hostname.toLowerCase());
    expect(url.username + url.password).toBe("");
  });

  it("offers the three providers in order with their texts", () => {
    expect(PROVIDERS.map((p) => [p.id, p.button, p.displayName])).toEqual([
      ["anthropic", "Claude", "Claude (Anthropic)"],
      ["gemini", "Gemini", "Google Gemini"],
      ["openai", "OpenAI", "OpenAI"],
    ]);
    for (const p of PROVIDERS) expect(p.placeholder.endsWith("…")).toBe(true);
  });
});

describe("privacy", () => {
  const rules = { sharedSources: ["notes", "imessage"], privateChats: [], confirmBeforeSending: false };

  it("lists Documents and enabled sources", () => {
    const ix = index({ sources: [source({ id: "imessage", name: "Messages" }), source({ id: "mail", enabled: false })] });
    expect(shareRows(ix, rules)).toEqual([
      { id: "notes", name: "Documents", on: true },
      { id: "imessage", name: "Messages", on: true },
    ]);
  });

  it("picks at most 80 chats of shared sources, filtered ignoring case", () => {
    const chats = [
      ...Array.from({ length: 120 }, (_, i) => ({ prefix: `im/${i}`, name: `Friend ${i}`, source: "imessage" })),
      { prefix: "wa/1", name: "Friend wa", source: "whatsapp" },
    ];
    expect(pickerRows(chats, rules, "")).toHaveLength(80);
    expect(pickerRows(chats, rules, "  FRIEND 11 ").map((c) => c.prefix)).toEqual(["im/11", "im/110", "im/111", "im/112", "im/113", "im/114", "im/115", "im/116", "im/117", "im/118", "im/119"]);
    expect(pickerRows(chats, rules, "wa")).toEqual([]);
  });

  it.each([
    [0, "No conversations"],
    [1, "1 conversation"],
    [3, "3 conversations"],
  ])("never share %i", (n, want) => {
    expect(neverShareText(n)).toBe(want);
  });

  it("writes the shared-history line from the receiver before its first separator", () => {
    const e = { at: 1_700_000_000, to: "Claude (Anthropic) · claude-x", question: "q", passages: [{ heading: "h", text: "t" }] };
    expect(sharedLine(e, (ms) => `d${ms}`)).toBe("Claude (Anthropic) · 1 passage · d1700000000000");
    expect(sharedLine({ ...e, passages: [] }, () => "x")).toBe("Claude (Anthropic) · 0 passages · x");
  });
});

describe("remembered pages", () => {
  it.each([
    ["models", { id: "models" }],
    ["source:mail", { id: "source", source: "mail" }],
    ["history", { id: "history" }],
    ["source", { id: "sources" }],
    ["nonsense", { id: "sources" }],
  ])("%s opens %j", (key, page) => {
    expect(pageOf(key)).toEqual(page);
    if (key !== "source" && key !== "nonsense") expect(pageKey(pageOf(key))).toBe(key);
  });
});
