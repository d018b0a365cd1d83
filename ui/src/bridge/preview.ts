// The bridge outside the window shell: every command answers from the sample data after a
// short delay. No window theme, no file dialog, no "index-status" broadcast.
import type { Bridge } from "./shell";
import { errorText, writeClipboardText } from "./shell";
import type { CommandName, ResultOf } from "./commands";
import type { BroadcastMap, BroadcastName } from "./events";
import { previewHandler, type PreviewContext } from "../preview/registry";

/** How long a sample answer takes, so loading states show as they would. */
export const PREVIEW_DELAY_MS = 150;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The sample data is fetched only when the page runs outside the window shell, so the shipped
// page never parses it.
let samples: Promise<unknown> | null = null;
const loadSamples = () => (samples ??= import("../preview/index"));

export function previewBridge(): Bridge {
  void loadSamples();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const context: PreviewContext = {
    broadcast(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    wait,
  };
  return {
    inShell: false,
    materials: false,
    platform: "mac",
    async invoke<C extends CommandName>(command: C, args?: unknown): Promise<ResultOf<C>> {
      await Promise.all([wait(PREVIEW_DELAY_MS), loadSamples()]);
      const handler = previewHandler(command);
      if (!handler) throw `Command ${command} not found`;
      try {
        return await handler((args ?? {}) as never, context);
      } catch (e) {
        throw errorText(e);
      }
    },
    listen<E extends BroadcastName>(event: E, handler: (payload: BroadcastMap[E]) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const h = handler as (payload: unknown) => void;
      set.add(h);
      return () => void set.delete(h);
    },
    version: async () => "1.0.0",
    setTheme: async () => undefined,
    openFile: async () => null,
    openFolder: async () => null,
    saveFile: async () => null,
    writeClipboard: writeClipboardText,
  };
}
