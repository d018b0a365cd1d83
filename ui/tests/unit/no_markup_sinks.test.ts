// Text from models and other people is drawn only as text nodes: no source file of the page may
// reach for an HTML or script sink.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const SINKS = /dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\s*\(|new\s+Function\b/;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.(ts|tsx|js|jsx)$/.test(name) ? [path] : [];
  });
}

test("no HTML or script sink anywhere in ui/src", () => {
  const root = join(import.meta.dirname, "..", "..", "src");
  const found = files(root).flatMap((f) =>
    readFileSync(f, "utf8")
      .split("\n")
      .map((line, i) => ({ f, i: i + 1, line }))
      .filter(({ line }) => SINKS.test(line))
      .map(({ f, i, line }) => `${f}:${i}: ${line.trim()}`),
  );
  expect(found).toEqual([]);
});

test("the check itself finds each sink", () => {
  for (const s of ["el.innerHTML = x", "dangerouslySetInnerHTML={{}}", "el.insertAdjacentHTML('a', x)", "document.write(x)", "eval (x)", "new Function('x')"]) {
    expect(SINKS.test(s), s).toBe(true);
  }
  expect(SINKS.test("evaluate(x)")).toBe(false);
});
