// The import graph of ui/src as the source text states it, for the tests that keep its shape:
// every relative import, export-from and dynamic import, type-only ones included, resolved to a
// file the way the bundler resolves it.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";

export const SRC = join(import.meta.dirname, "..", "..", "src");

/** File (relative to ui/src, "/"-separated) → the files it imports, in the same form. */
export type Graph = Map<string, string[]>;

const SPECIFIER = /\bfrom\s*["']([^"']+)["']|\bimport\s*["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)/g;
const EXTENSIONS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sourceFiles(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}

const key = (root: string, path: string) => relative(root, path).split(sep).join("/");

/** Reads every .ts and .tsx file under `root`; imports that leave `root` or name no file are left out. */
export function readGraph(root: string = SRC): Graph {
  const graph: Graph = new Map();
  for (const file of sourceFiles(root)) {
    const deps = new Set<string>();
    for (const m of readFileSync(file, "utf8").matchAll(SPECIFIER)) {
      const specifier = m[1] ?? m[2] ?? m[3];
      if (!specifier.startsWith(".")) continue;
      const base = resolve(dirname(file), specifier);
      const target = EXTENSIONS.map((e) => base + e).find((p) => existsSync(p) && statSync(p).isFile());
      if (target && !relative(root, target).startsWith("..")) deps.add(key(root, target));
    }
    graph.set(key(root, file), [...deps].sort());
  }
  return graph;
}

/** Every cycle a depth-first walk meets, each as the files around it ("a -> b -> a"). */
export function cycles(graph: Graph): string[] {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const found: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const dep of graph.get(file) ?? []) {
      if (state.get(dep) === "open") found.push([...path.slice(path.indexOf(dep)), dep].join(" -> "));
      else if (!state.has(dep)) visit(dep);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return found;
}
