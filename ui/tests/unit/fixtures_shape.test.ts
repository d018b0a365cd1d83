// The hand-written fixtures must look like the back end's real replies: the same members with
// the same JSON types. The real replies are written by the back end's own serialisers into the
// build folder (ctest runs that program first); without that file the check is skipped.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { fixtureModules } from "../fixtures/index";
import { ASK_EVENT_NAMES } from "../../src/bridge/events";

const file = process.env.QUILLET_REAL_REPLIES ?? resolve(import.meta.dirname, "..", "..", "..", "build", "ui-fixtures", "real-replies.json");
const present = existsSync(file);

interface Real {
  replies: Record<string, unknown[]>;
  events: Record<string, unknown>;
  broadcasts: Record<string, unknown>;
}

// Members whose content is the back end's free-form JSON, or that it writes only when present.
const FREE = new Set(["done.timings", "profile_get.prefs"]);
const MAY_BE_ABSENT = new Set(["shared_log[].conversation"]);

const kind = (v: unknown) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);

/** The differences between a fixture value and a real one; empty when they match in shape. */
export function shapeDiff(fixture: unknown, real: unknown, path: string): string[] {
  if (FREE.has(path)) return [];
  // null stands for an empty optional on either side.
  if (fixture === null || real === null) return [];
  const fk = kind(fixture);
  const rk = kind(real);
  if (fk !== rk) return [`${path}: ${fk} where the back end sends ${rk}`];
  if (fk === "array") {
    const r = real as unknown[];
    if (r.length === 0) return [];
    return (fixture as unknown[]).flatMap((item) => {
      // An element matches when it matches any of the real elements (e.g. one per variant).
      const tries = r.map((re) => shapeDiff(item, re, `${path}[]`));
      return tries.some((t) => t.length === 0) ? [] : tries[0]!;
    });
  }
  if (fk === "object") {
    const f = fixture as Record<string, unknown>;
    const o = real as Record<string, unknown>;
    const out: string[] = [];
    for (const key of Object.keys(o)) {
      if (!(key in f) && !MAY_BE_ABSENT.has(`${path}.${key}`)) out.push(`${path}.${key}: missing`);
    }
    for (const key of Object.keys(f)) {
      if (!(key in o)) out.push(`${path}.${key}: not sent by the back end`);
      else out.push(...shapeDiff(f[key], o[key], `${path}.${key}`));
    }
    return out;
  }
  return [];
}

function bestDiff(fixture: unknown, alternatives: unknown[], path: string): string[] {
  const tries = alternatives.map((alt) => shapeDiff(fixture, alt, path));
  return tries.some((t) => t.length === 0) ? [] : tries.sort((a, b) => a.length - b.length)[0]!;
}

describe.skipIf(!present)("fixtures match the back end's real replies", () => {
  const real: Real = present ? JSON.parse(readFileSync(file, "utf8")) : { replies: {}, events: {}, broadcasts: {} };

  test("the real file has one event of each kind", () => {
    expect(Object.keys(real.events).sort()).toEqual([...ASK_EVENT_NAMES].sort());
  });

  for (const [i, m] of fixtureModules.entries()) {
    test(`fixture module ${i}: replies`, () => {
      const problems = Object.entries(m.replies).flatMap(([cmd, value]) =>
        cmd in real.replies ? bestDiff(value, real.replies[cmd]!, cmd) : [],
      );
      expect(problems).toEqual([]);
    });

    test(`fixture module ${i}: answer events and broadcasts`, () => {
      const problems: string[] = [];
      for (const [name, steps] of Object.entries(m.scripts ?? {})) {
        for (const step of steps) {
          if (!(step.event in real.events)) problems.push(`${name}: unknown event ${step.event}`);
          else problems.push(...shapeDiff(step.data, real.events[step.event], step.event));
        }
      }
      for (const [name, payloads] of Object.entries(m.broadcasts ?? {})) {
        for (const p of payloads ?? []) problems.push(...shapeDiff(p, real.broadcasts[name], name));
      }
      expect(problems).toEqual([]);
    });
  }

  test("the check finds a missing member, an extra member and a wrong type", () => {
    const realHit = (real.replies.search ?? [[]])[0] as unknown[];
    if (realHit.length === 0) return;
    const good = realHit[0] as Record<string, unknown>;
    const { title: _drop, ...missing } = good;
    void _drop;
    expect(shapeDiff([missing], realHit, "search")).toContain("search[].title: missing");
    expect(shapeDiff([{ ...good, extra: 1 }], realHit, "search")).toContain("search[].extra: not sent by the back end");
    expect(shapeDiff([{ ...good, chunkId: "7" }], realHit, "search")).toContain(
      "search[].chunkId: string where the back end sends number",
    );
  });
});
