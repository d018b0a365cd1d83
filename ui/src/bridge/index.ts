// The page's one way to its host. Screens import `bridge` from here and nothing else of ./.
import { previewBridge } from "./preview";
import type { Bridge } from "./shell";
import { shellGlobal, windowBridge } from "./window";

function choose(): Bridge {
  const q = shellGlobal();
  return q ? windowBridge(q) : previewBridge();
}

export const bridge: Bridge = choose();
export const inShell = bridge.inShell;
export const materials = bridge.materials;

export type { Bridge, FileFilter, Platform, OpenFileOptions, OpenFolderOptions, SaveFileOptions, WindowTheme } from "./shell";
export { errorText } from "./shell";
export * from "./commands";
export * from "./events";
export type * from "./records";
