import { describe, expect, test } from "vitest";
import { engineInUse, footerDot, footerLine, footerTooltip, headerWarning, progressPercent } from "../../../src/frame/status";
import type { AiStatus, CloudStatus, Health, IndexStatus } from "../../../src/bridge/records";

const index = (over: Partial<IndexStatus> = {}): IndexStatus => ({
  notesDir: null,
  state: "idle",
  docs: 0,
  chunks: 0,
  sources: [],
  whatsappEnabled: false,
  whatsappChunks: 0,
  whatsappLastSync: null,
  progressDone: 0,
  progressTotal: 0,
  currentFile: null,
  lastError: null,
  failedFiles: [],
  ...over,
});
const src = (id: string, enabled: boolean, chunks: number) => ({ id, name: id, enabled, chunks, lastSync: null, error: null });
const health = (chat: boolean, embed: boolean, cloudOnly = false): Health => ({ chat, embed, cloudOnly });
const cloud = (provider: CloudStatus["provider"]): CloudStatus => ({
  provider,
  label: null,
  model: null,
  models: [],
  keyHint: null,
  claudeCodeInstalled: false,
});
const ai = (engine: AiStatus["plan"]["engine"]): AiStatus => ({
  os: "",
  apple: { available: false, whyNot: null, reason: null },
  privateCloud: { available: false, whyNot: null, reason: null },
  privateCloudLimitReached: false,
  privateCloudLimitNear: false,
  plan: { engine, deeper: false, autoPrivateCloud: false, notice: null },
  settings: { choice: null, autoPrivateCloud: false, privateCloudConsent: false },
});

describe("engine in use", () => {
  test.each([
    { name: "nothing known", a: null, h: null, c: null, useCloud: false, want: "local" },
    { name: "cloud-only Mac", a: null, h: health(false, true, true), c: null, useCloud: false, want: "cloud" },
    { name: "useCloud with a provider", a: null, h: null, c: cloud("openai"), useCloud: true, want: "cloud" },
    { name: "useCloud without a provider", a: null, h: null, c: cloud(null), useCloud: true, want: "local" },
    { name: "the plan decides once known", a: ai("privateCloud"), h: health(true, true, true), c: null, useCloud: true, want: "privateCloud" },
    { name: "a plan without engine means apple", a: ai(null), h: null, c: null, useCloud: false, want: "apple" },
  ] as const)("$name → $want", ({ a, h, c, useCloud, want }) => {
    expect(engineInUse(a, h, c, { useCloud })).toBe(want);
  });
});

describe("sidebar footer", () => {
  test.each([
    { name: "before anything is known", i: null, h: null, e: "local", line: "…", dot: "unknown" },
    { name: "embedding server down", i: index(), h: health(true, false), e: "local", line: "A model server is offline", dot: "bad" },
    { name: "local chat down", i: index(), h: health(false, true), e: "local", line: "A model server is offline", dot: "bad" },
    { name: "local chat down on a cloud-only Mac", i: index(), h: health(false, true, true), e: "local", line: "No sources yet", dot: "ok" },
    { name: "chat down while the cloud answers", i: index(), h: health(false, true), e: "cloud", line: "No sources yet", dot: "ok" },
    {
      name: "busy without progress",
      i: index({ state: "scanning" }),
      h: null,
      e: "local",
      line: "Reading new items…",
      dot: "unknown",
    },
    {
      name: "busy at its total still shows 99 %",
      i: index({ state: "indexing", progressDone: 50, progressTotal: 50 }),
      h: health(true, true),
      e: "local",
      line: "Reading new items · 99%",
      dot: "ok",
    },
    {
      name: "one source: notes folder with chunks",
      i: index({ notesDir: "/n", chunks: 3, sources: [src("mail", true, 0), src("imessage", false, 9)] }),
      h: health(true, true),
      e: "local",
      line: "Up to date · 1 source",
      dot: "ok",
    },
    {
      name: "files that could not be read: never up to date",
      i: index({ notesDir: "/n", chunks: 3, failedFiles: [{ path: "/n/a.pdf", reason: "PDF: broken" }] }),
      h: health(true, true),
      e: "local",
      line: "1 file could not be read",
      dot: "ok",
    },
    {
      name: "unread files even when nothing else was indexed",
      i: index({ notesDir: "/n", chunks: 0, failedFiles: Array.from({ length: 1200 }, (_, k) => ({ path: `/n/${k}.docx`, reason: "x" })) }),
      h: health(true, true),
      e: "local",
      line: "1,200 files could not be read",
      dot: "ok",
    },
    {
      name: "notes folder without chunks does not count",
      i: index({ notesDir: "/n", chunks: 0, sources: [src("mail", true, 4), src("imessage", true, 9)] }),
      h: health(true, true),
      e: "local",
      line: "Up to date · 2 sources",
      dot: "ok",
    },
  ] as const)("$name", ({ i, h, e, line, dot }) => {
    expect(footerLine(i, h, e)).toBe(line);
    expect(footerDot(h, e)).toBe(dot);
  });

  test("progress rounds and caps at 99", () => {
    expect(progressPercent(index({ progressDone: 1, progressTotal: 3 }))).toBe(33);
    expect(progressPercent(index({ progressDone: 2, progressTotal: 3 }))).toBe(67);
    expect(progressPercent(index({ progressDone: 0, progressTotal: 0 }))).toBeNull();
  });

  test("the tooltip counts the index's and every enabled source's passages, grouped by the locale", () => {
    const i = index({ chunks: 1200, sources: [src("a", true, 1000), src("b", false, 5000), src("c", true, 34)] });
    expect(footerTooltip(i, "en-US")).toBe("2,234 passages searchable on this Mac");
  });
});

describe("header warning, first match wins", () => {
  test.each([
    { name: "health unknown", h: null, e: "local", c: null, a: ai(null), want: null },
    { name: "all well", h: health(true, true), e: "local", c: null, a: ai("local"), want: null },
    { name: "plan without engine", h: health(true, true), e: "apple", c: null, a: ai(null), want: "Choose how Quillet answers" },
    {
      name: "plan without engine beats models offline",
      h: health(false, false),
      e: "apple",
      c: null,
      a: ai(null),
      want: "Choose how Quillet answers",
    },
    {
      name: "cloud engine without provider",
      h: health(false, false),
      e: "cloud",
      c: cloud(null),
      a: ai("cloud"),
      want: "Connect a cloud model to ask questions",
    },
    { name: "cloud engine, cloud status unknown", h: health(true, true), e: "cloud", c: null, a: null, want: null },
    { name: "both down", h: health(false, false), e: "local", c: null, a: null, want: "Models offline" },
    {
      name: "chat down",
      h: health(false, true),
      e: "local",
      c: null,
      a: null,
      want: "Chat model not running · set it up or connect a cloud model",
    },
    { name: "embedding down", h: health(true, false), e: "cloud", c: cloud("openai"), a: null, want: "Embedding model offline" },
    { name: "chat down but the cloud answers", h: health(false, true), e: "cloud", c: cloud("openai"), a: null, want: null },
  ] as const)("$name", ({ h, e, c, a, want }) => {
    expect(headerWarning(h, e, c, a)).toBe(want);
  });
});
