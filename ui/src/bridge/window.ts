// The bridge inside the window shell: the global `window.__QUILLET__` that the window injects
// before the page loads. This is the only module that touches it.
import type { Bridge, FileFilter, WindowTheme } from "./shell";
import { errorText, writeClipboardText } from "./shell";
import type { CommandName, ResultOf } from "./commands";
import type { BroadcastMap, BroadcastName } from "./events";

/** The members of the shell's global, as the window defines them. */
export interface QuilletGlobal {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** A streaming channel: its instances go into the arguments and receive messages in order. */
  Channel: new (receive: (message: unknown) => void) => object;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
  version(): Promise<string>;
  setTheme(theme: WindowTheme): Promise<void> | void;
  openFile(options: Record<string, unknown>): Promise<string | null>;
  openFolder(options: Record<string, unknown>): Promise<string | null>;
  saveFile(options: Record<string, unknown>): Promise<string | null>;
  materials: boolean;
  /** "mac" or "linux"; a window that says nothing is the Mac's. */
  platform?: string;
}

export function shellGlobal(): QuilletGlobal | undefined {
  const g = (window as unknown as { __QUILLET__?: QuilletGlobal }).__QUILLET__;
  return g && typeof g === "object" && typeof g.invoke === "function" ? g : undefined;
}

// A channel message may come as the event object or as its JSON text.
function message(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return undefined;
  }
}

export function windowBridge(q: QuilletGlobal): Bridge {
  return {
    inShell: true,
    materials: q.materials === true,
    platform: q.platform === "linux" ? "linux" : "mac",

    async invoke<C extends CommandName>(command: C, args?: unknown): Promise<ResultOf<C>> {
      // Receiving functions become the shell's channels; every other member goes as it is.
      const sent: Record<string, unknown> = {};
      for (const [key, value] of Object.entries((args ?? {}) as Record<string, unknown>)) {
        if (typeof value === "function") {
          const receive = value as (m: unknown) => void;
          sent[key] = new q.Channel((m: unknown) => {
            const parsed = message(m);
            if (parsed !== undefined) receive(parsed);
          });
        } else if (value !== undefined) {
          sent[key] = value;
        }
      }
      try {
        return (await q.invoke(command, sent)) as ResultOf<C>;
      } catch (e) {
        throw errorText(e);
      }
    },

    listen<E extends BroadcastName>(event: E, handler: (payload: BroadcastMap[E]) => void) {
      let stopped = false;
      let stop: (() => void) | undefined;
      const result = q.listen(event, (payload) => {
        if (!stopped) handler(payload as BroadcastMap[E]);
      });
      if (typeof result === "function") stop = result;
      else Promise.resolve(result).then((f) => (stopped ? f() : (stop = f)), () => undefined);
      return () => {
        stopped = true;
        stop?.();
      };
    },

    version: () => q.version(),
    async setTheme(theme) {
      await q.setTheme(theme);
    },
    // The window's dialogs take one filter and the suggested name under their own keys.
    openFile: (options) => q.openFile(dialogOptions(options)),
    openFolder: (options) => q.openFolder(dialogOptions(options)),
    saveFile: (options) => q.saveFile(dialogOptions(options)),
    writeClipboard: writeClipboardText,
  };
}

/** The window's form of a file dialog's options: {title, filter: {name, extensions}, suggestedName}. */
export function dialogOptions(options: { title?: string; filters?: FileFilter[]; defaultName?: string }): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (options.title !== undefined) out.title = options.title;
  const filter = options.filters?.[0];
  if (filter) out.filter = { name: filter.name, extensions: filter.extensions };
  if (options.defaultName !== undefined) out.suggestedName = options.defaultName;
  return out;
}
