// What the page asks of its host: the window shell, or the preview on sample data.
import type { BroadcastMap, BroadcastName } from "./events";
import type { CommandName, InvokeRest, ResultOf } from "./commands";

export type WindowTheme = "light" | "dark" | null;

export type { Platform } from "../lib/words";
import type { Platform } from "../lib/words";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileOptions {
  title?: string;
  filters?: FileFilter[];
}

export interface SaveFileOptions {
  title?: string;
  /** The suggested file name. */
  defaultName?: string;
  filters?: FileFilter[];
}

export interface OpenFolderOptions {
  title?: string;
}

export interface Bridge {
  /** The page runs inside the window shell (not in the preview). */
  readonly inShell: boolean;
  /** The window shows a material behind the page, so the page may leave its background clear. */
  readonly materials: boolean;
  /** The system the window runs on; the preview speaks as on the Mac. */
  readonly platform: Platform;
  /**
   * Runs one command. Resolves with its result, or rejects with the bare error text (a string).
   * For "ask", every event of the question reaches `onEvent`, in order, before this settles.
   */
  invoke<C extends CommandName>(command: C, ...args: InvokeRest<C>): Promise<ResultOf<C>>;
  /** Calls `handler` with each broadcast of `event`; returns the function that stops it. */
  listen<E extends BroadcastName>(event: E, handler: (payload: BroadcastMap[E]) => void): () => void;
  version(): Promise<string>;
  /** The window's theme; null follows the system. */
  setTheme(theme: WindowTheme): Promise<void>;
  /** The chosen path, or null when the dialog was closed without a choice. */
  openFile(options: OpenFileOptions): Promise<string | null>;
  openFolder(options: OpenFolderOptions): Promise<string | null>;
  saveFile(options: SaveFileOptions): Promise<string | null>;
  /** Writes plain text to the clipboard. */
  writeClipboard(text: string): Promise<void>;
}

/** The text of a failure, whatever form it was thrown in. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** The clipboard write of the page itself. */
export async function writeClipboardText(text: string): Promise<void> {
  if (!navigator.clipboard) throw "The clipboard isn't available.";
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    throw errorText(e);
  }
}
