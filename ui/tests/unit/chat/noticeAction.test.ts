import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameApi } from "../../../src/frame/context";

// A plain stub of the shell's commands: each call is recorded; "ai_status" answers with a status
// and a command named in `failing` fails.
const calls: unknown[][] = [];
let failing = "";
// The "chat-model" listeners, so a test can send the statuses a set-up goes through.
const listeners = new Set<(s: unknown) => void>();
vi.mock("../../../src/bridge", () => ({
  bridge: {
    invoke: (cmd: string, args?: unknown) => {
      calls.push(args === undefined ? [cmd] : [cmd, args]);
      if (cmd === failing) return Promise.reject(new Error(`${cmd} failed`));
      return Promise.resolve(cmd === "ai_status" ? { fresh: true } : null);
    },
    listen: (event: string, handler: (s: unknown) => void) => {
      if (event !== "chat-model") return () => undefined;
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
  },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

const { runNoticeAction, setUpEnd } = await import("../../../src/chat/noticeAction");

function emit(state: string, error: string | null = null) {
  for (const l of [...listeners]) l({ state, error, memoryGb: 32, downloaded: 0, total: 1, external: false, downloadable: true });
}

/** The frame's parts a notice action uses, each recording what it was asked. */
function frame(opts: { chatHealthy?: boolean; provider?: string | null; chooseFails?: boolean } = {}) {
  const did: unknown[][] = [];
  const f = {
    health: { chat: opts.chatHealthy ?? false, embed: true, cloudOnly: false },
    cloudStatus: { provider: opts.provider ?? null },
    setAiStatus: (s: unknown) => did.push(["setAiStatus", s]),
    chooseEngine: (id: unknown) => {
      did.push(["chooseEngine", id]);
      return opts.chooseFails ? Promise.reject(new Error("settings locked")) : Promise.resolve();
    },
    openSettings: (page: string) => did.push(["openSettings", page]),
    showToast: (text: string) => did.push(["toast", text]),
  };
  return { f: f as unknown as FrameApi, did };
}

describe("notice actions", () => {
  beforeEach(() => {
    calls.length = 0;
    failing = "";
    // A wait left by the test before ends with the set-up it waited on.
    emit("missing");
    listeners.clear();
  });

  it.each([
    ["updateMacos", {}, [["open_system_settings", { pane: "softwareUpdate" }]], []],
    ["turnOnAppleIntelligence", {}, [["open_system_settings", { pane: "appleIntelligence" }]], []],
    ["retry", {}, [["ai_status", { refresh: true }]], [["setAiStatus", { fresh: true }]]],
    // Set up first; the model is chosen only once it runs (below).
    ["downloadModel", { chatHealthy: false }, [["set_up_chat_model"]], [["openSettings", "models"]]],
    ["downloadModel", { chatHealthy: true }, [], [["chooseEngine", "local"]]],
    ["useKey", { provider: "openai" }, [], [["chooseEngine", "cloud"]]],
    ["useKey", { provider: null }, [], [["openSettings", "models"]]],
  ] as const)("%s with %j", async (id, opts, commands, frameCalls) => {
    const { f, did } = frame(opts);
    await runNoticeAction(f, id);
    expect(calls).toEqual(commands);
    expect(did).toEqual(frameCalls);
  });

  it.each([
    ["a failing command", "retry", "ai_status", {}, [["toast", "ai_status failed"]]],
    // A set-up this build cannot make: its reason where the user pressed, the engine as it was.
    ["a set-up that cannot start, choosing nothing", "downloadModel", "set_up_chat_model", {}, [["toast", "set_up_chat_model failed"]]],
    ["a failing engine choice", "downloadModel", "", { chatHealthy: true, chooseFails: true }, [["chooseEngine", "local"], ["toast", "settings locked"]]],
  ] as const)("%s shows its text in the toast", async (_, id, fails, opts, frameCalls) => {
    failing = fails;
    const { f, did } = frame(opts);
    await expect(runNoticeAction(f, id)).resolves.toBeUndefined();
    expect(did).toEqual(frameCalls);
    expect(listeners.size).toBe(0);
  });

  it.each([
    ["runs", [["downloading"], ["verifying"], ["starting"], ["ready"]], [["chooseEngine", "local"]]],
    ["fails to download", [["downloading"], ["missing", "network: Could not resolve host"]], [["toast", "network: Could not resolve host"]]],
    ["fails to start", [["starting"], ["failed", "chat server exited during start-up (exit status 3)"]], [["toast", "chat server exited during start-up (exit status 3)"]]],
    ["is stopped", [["downloading"], ["missing"]], []],
  ] as const)("a set-up that %s: the engine changes only when the model runs", async (_, statuses, after) => {
    const { f, did } = frame();
    await runNoticeAction(f, "downloadModel");
    expect(did).toEqual([["openSettings", "models"]]);
    for (const [state, error] of statuses) emit(state, error ?? null);
    expect(did.slice(1)).toEqual(after);
    expect(listeners.size).toBe(0);
    emit("ready"); // a later start of the model, from elsewhere, chooses nothing
    expect(did.slice(1)).toEqual(after);
  });

  it("a second press waits once", async () => {
    const { f, did } = frame();
    await runNoticeAction(f, "downloadModel");
    await runNoticeAction(f, "downloadModel");
    expect(listeners.size).toBe(1);
    emit("ready");
    expect(did.filter(([what]) => what === "chooseEngine")).toEqual([["chooseEngine", "local"]]);
  });

  it.each([
    ["ready", null, { choose: true }],
    ["missing", "Download stopped.", { choose: false, reason: "Download stopped." }],
    ["missing", null, { choose: false, reason: null }],
    ["failed", null, { choose: false, reason: "Quillet's model didn't start." }],
    ["cloudOnly", null, { choose: false, reason: null }],
    ["downloading", null, null],
    ["verifying", null, null],
    ["starting", null, null],
  ] as const)("a set-up's status %s (error %j) ends the wait with %j", (state, error, end) => {
    expect(setUpEnd({ state, error })).toEqual(end);
  });
});
