// The back end's C++ source, for the tests that hold the interface to it. Its files move between
// folders as the back end is regrouped, so each is found by name anywhere under src/.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { basename, join } from "node:path";

export const BACK_END_SRC = join(import.meta.dirname, "..", "..", "..", "src");

function allFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? allFiles(path) : [path];
  });
}

/**
 * The one file under src/ named `name` whose text matches `holding` (every file of that name
 * when left out). Throws, naming what it found, when there is none or more than one.
 */
export function findBackEndFile(name: string, holding?: RegExp): { path: string; text: string } {
  const found = allFiles(BACK_END_SRC)
    .filter((p) => basename(p) === name)
    .map((path) => ({ path, text: readFileSync(path, "utf8") }))
    .filter((f) => !holding || holding.test(f.text));
  if (found.length !== 1) {
    throw new Error(`expected one ${name} under ${BACK_END_SRC}, found ${found.length}: ${found.map((f) => f.path).join(", ")}`);
  }
  return found[0];
}
