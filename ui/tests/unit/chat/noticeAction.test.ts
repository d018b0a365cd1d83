import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameApi } from "../../../src/frame/context";

// A plain stub of the shell's commands: each call is recorded; "ai_status" answers with a status
// and a command named in `failing` fails.
const calls: unknown[][] = [];
let failing = "";
vi.mock("../../../src/bridge", () => ({
  bridge: {
    invoke: (cmd: string, args?: unknown) => {
      calls.push(args === undefined ? [cmd] : [cmd, args]);
      if (cmd === failing) return Promise.reject(new Error(`${cmd} failed`));
      return Promise.resolve(cmd === "ai_status" ? { fresh: true } : null);
    },
  },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

const { runNoticeAction } = await import("../../../src/chat/noticeAction");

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
  });

  it.each([
    ["updateMacos", {}, [["open_system_settings", { pane: "softwareUpdate" }]], []],
    ["turnOnAppleIntelligence", {}, [["open_system_settings", { pane: "appleIntelligence" }]], []],
    ["retry", {}, [["ai_status", { refresh: true }]], [["setAiStatus", { fresh: true }]]],
    ["downloadModel", { chatHealthy: false }, [["set_up_chat_model"]], [["chooseEngine", "local"], ["openSettings", "models"]]],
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
    ["a failing set-up, before Settings opens", "downloadModel", "set_up_chat_model", {}, [["chooseEngine", "local"], ["toast", "set_up_chat_model failed"]]],
    ["a failing engine choice, before anything is set up", "downloadModel", "", { chooseFails: true }, [["chooseEngine", "local"], ["toast", "settings locked"]]],
  ] as const)("%s shows its text in the toast", async (_, id, fails, opts, frameCalls) => {
    failing = fails;
    const { f, did } = frame(opts);
    await expect(runNoticeAction(f, id)).resolves.toBeUndefined();
    expect(did).toEqual(frameCalls);
    if (opts && "chooseFails" in opts) expect(calls).toEqual([]);
  });
});
