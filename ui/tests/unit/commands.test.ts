// The interface's typed command map against the back end's command table: the same commands in
// the same order, and for each the same argument names, optional on both sides or on neither. The
// table names each command's body; the body's reads of its arguments name the keys.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { COMMAND_NAMES } from "../../src/bridge/commands";
import { findBackEndFile } from "./backEnd";

/** An argument as "key", or "key?" when it may be left out. */
type Args = string[];

const ROW = /\{\s*"(\w+)"\s*,\s*R::\w+\s*,\s*bodies::(\w+)\s*\}/g;
const BODY = /^Reply (\w+)\(Call&\s*\w*\)\s*\{/gm;
const READ = /\bargs\.(\w+)\(\s*"([^"]+)"/g;

/** Where the block opened by the brace at `open` ends, past strings, characters and comments. */
function blockEnd(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === "\\") i++;
    } else if (c === "/" && text[i + 1] === "/") {
      i = text.indexOf("\n", i);
      if (i < 0) return text.length;
    } else if (c === "{") {
      depth++;
    } else if (c === "}" && --depth === 0) {
      return i + 1;
    }
  }
  return text.length;
}

interface BackEnd {
  rows: { name: string; body: string }[];
  /** Body name → its arguments in the order read. */
  bodies: Map<string, Args>;
  /** Argument reads found outside every body (a helper reading for a body would hide here). */
  stray: string[];
}

function readBackEnd(): BackEnd {
  const table = findBackEndFile("dispatch.cpp", /bodies::/);
  const rows = [...table.text.matchAll(ROW)].map((m) => ({ name: m[1], body: m[2] }));
  const dir = dirname(table.path);
  const bodies = new Map<string, Args>();
  const stray: string[] = [];
  for (const name of readdirSync(dir).filter((n) => n.endsWith(".cpp"))) {
    const text = readFileSync(join(dir, name), "utf8");
    const spans: [number, number][] = [];
    for (const m of text.matchAll(BODY)) {
      const open = m.index + m[0].length - 1;
      const end = blockEnd(text, open);
      spans.push([open, end]);
      const args = [...text.slice(open, end).matchAll(READ)].map((r) => (r[1].startsWith("opt_") ? `${r[2]}?` : r[2]));
      if (bodies.has(m[1])) throw new Error(`two bodies named ${m[1]}`);
      bodies.set(m[1], args);
    }
    for (const r of text.matchAll(READ)) {
      if (!spans.some(([a, b]) => r.index > a && r.index < b)) stray.push(`${name}: ${r[0]}`);
    }
  }
  return { rows, bodies, stray };
}

/** Command name → its arguments, from the CommandMap interface of the bridge's source. */
function readCommandMap(): Map<string, Args> {
  const path = join(import.meta.dirname, "..", "..", "src", "bridge", "commands.ts");
  const file = ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
  const map = file.statements.find((s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === "CommandMap");
  if (!map) throw new Error("no CommandMap in src/bridge/commands.ts");
  const out = new Map<string, Args>();
  for (const member of map.members) {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTypeReferenceNode(member.type)) {
      throw new Error(`unexpected member of CommandMap: ${member.getText(file)}`);
    }
    const name = member.name.getText(file);
    const args = member.type.typeArguments?.[0];
    if (args && ts.isTypeReferenceNode(args) && args.typeName.getText(file) === "NoArgs") {
      out.set(name, []);
    } else if (args && ts.isTypeLiteralNode(args)) {
      out.set(
        name,
        args.members.map((a) => `${a.name?.getText(file) ?? "?"}${a.questionToken ? "?" : ""}`),
      );
    } else {
      throw new Error(`${name}: arguments neither NoArgs nor an object type`);
    }
  }
  return out;
}

const sorted = (args: Args) => [...args].sort();

describe("the command map against the back end's table", () => {
  const backEnd = readBackEnd();
  const commandMap = readCommandMap();

  it("reads both sides", () => {
    expect(backEnd.rows.length).toBeGreaterThan(0);
    expect(backEnd.bodies.get("ask")).toContain("question");
    expect(commandMap.get("ask")).toContain("question");
  });

  it("has a body for every row, and every argument read inside a body", () => {
    expect(backEnd.rows.filter((r) => !backEnd.bodies.has(r.body)).map((r) => r.name)).toEqual([]);
    expect(backEnd.stray).toEqual([]);
  });

  it("names the same commands in the table's order", () => {
    const names = backEnd.rows.map((r) => r.name);
    expect([...COMMAND_NAMES]).toEqual(names);
    expect([...commandMap.keys()]).toEqual(names);
  });

  it("gives every command the same argument names, optional alike", () => {
    const differences = backEnd.rows.flatMap(({ name, body }) => {
      const cpp = sorted(backEnd.bodies.get(body) ?? []);
      const here = sorted(commandMap.get(name) ?? []);
      return JSON.stringify(cpp) === JSON.stringify(here) ? [] : [`${name}: back end ${cpp.join(", ") || "none"}; here ${here.join(", ") || "none"}`];
    });
    expect(differences).toEqual([]);
  });
});
