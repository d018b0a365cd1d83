#!/usr/bin/env node
// Checks the includes of src/ against its layers: every quoted include resolves in the file's own
// layer or one below it (the build enforces this too; this names the file and the line), and the
// modules (a layer's top-level file or folder: `graph.hpp` with `graph/`) include each other
// without a loop, within a layer as across layers. Prints each fault; exits 1 when there is one.
import { readdirSync, readFileSync, existsSync, statSync } from "node:fs";
import { join, relative, dirname, resolve } from "node:path";

const src = resolve(process.argv[2] ?? join(dirname(new URL(import.meta.url).pathname), "..", "src"));
const layers = ["base", "os", "store", "models", "sources", "knowledge", "app", "shell"];

function walk(dir) {
  return readdirSync(dir).flatMap((e) => {
    const p = join(dir, e);
    return statSync(p).isDirectory() ? walk(p) : /\.(cpp|hpp|h)$/.test(e) ? [p] : [];
  });
}

// A file's module: its layer and the first part of its path inside the layer, without extension.
function moduleOf(file) {
  const [layer, first, second] = relative(src, file).split("/");
  // Files under a shared folder such as platform/ are each a module of their own.
  const name = second !== undefined && first === "platform" ? `platform/${second}` : first;
  return { layer, name: `${layer}:${name.replace(/\.(cpp|hpp|h)$/, "")}` };
}

const faults = [];
const edges = new Map();
for (const layer of layers) {
  for (const file of walk(join(src, layer))) {
    const from = moduleOf(file);
    readFileSync(file, "utf8").split("\n").forEach((line, i) => {
      const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
      if (!m) return;
      const here = join(dirname(file), m[1]);
      const found = existsSync(here)
        ? here
        : layers.map((l) => join(src, l, m[1])).find((p) => existsSync(p));
      if (found === undefined) return; // generated or outside src/ (the bridge, blake3)
      const to = moduleOf(found);
      const where = `${relative(src, file)}:${i + 1}`;
      if (layers.indexOf(to.layer) > layers.indexOf(from.layer)) {
        faults.push(`${where}: includes ${m[1]} from the ${to.layer} layer, above ${from.layer}`);
      }
      if (to.name !== from.name) {
        if (!edges.has(from.name)) edges.set(from.name, new Map());
        if (!edges.get(from.name).has(to.name)) edges.get(from.name).set(to.name, where);
      }
    });
  }
}

// Loops between modules, each reported once by the path that closes it.
const state = new Map();
const path = [];
function visit(n) {
  state.set(n, "open");
  path.push(n);
  for (const [m, where] of edges.get(n) ?? []) {
    if (state.get(m) === "open") {
      const loop = path.slice(path.indexOf(m));
      faults.push(`include loop: ${[...loop, m].join(" -> ")} (closed at ${where})`);
    } else if (!state.has(m)) {
      visit(m);
    }
  }
  path.pop();
  state.set(n, "done");
}
for (const n of [...edges.keys()].sort()) if (!state.has(n)) visit(n);

for (const f of faults) console.log(f);
if (faults.length > 0) process.exit(1);
console.log(`includes of ${edges.size} modules point down the layers, without loops`);
