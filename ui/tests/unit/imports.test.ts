// The interface's module structure: no import cycle anywhere, and no screen reaching into
// another screen's files. Screens share code through src/screens/shared (and the modules beside
// the screen folders), and talk to the back end through the bridge.
import { describe, expect, it } from "vitest";
import { cycles, readGraph, type Graph } from "./importGraph";

/** The screen a file belongs to, or null for the frame, the bridge and every shared module. */
function screenOf(file: string): string | null {
  if (file.startsWith("chat/")) return "chat";
  const m = /^screens\/([^/]+)\//.exec(file);
  return m && m[1] !== "shared" ? m[1] : null;
}

/** Imports from one screen's files into another screen's, and from shared screen code into any screen. */
function crossScreenImports(graph: Graph): string[] {
  const found: string[] = [];
  for (const [file, deps] of graph) {
    const from = screenOf(file);
    const shared = file.startsWith("screens/shared/");
    if (from === null && !shared) continue;
    for (const dep of deps) {
      const to = screenOf(dep);
      if (to !== null && to !== from) found.push(`${file} -> ${dep}`);
    }
  }
  return found.sort();
}

describe("ui/src's imports", () => {
  const graph = readGraph();

  it("reads the graph", () => {
    expect(graph.get("frame/Frame.tsx")).toContain("frame/context.ts");
    expect(graph.get("settings/pages/sources.tsx")).toContain("settings/page.tsx");
  });

  it("hold no cycle, type-only imports included", () => {
    expect(cycles(graph)).toEqual([]);
  });

  it("never cross from one screen into another's files", () => {
    expect(crossScreenImports(graph)).toEqual([]);
  });
});

describe("the checks themselves", () => {
  const g = (edges: Record<string, string[]>): Graph => new Map(Object.entries(edges));

  it("find a cycle, a cycle through a third file, and none in a chain", () => {
    expect(cycles(g({ "a.ts": ["b.ts"], "b.ts": ["a.ts"] }))).toEqual(["a.ts -> b.ts -> a.ts"]);
    expect(cycles(g({ "a.ts": ["b.ts"], "b.ts": ["c.ts"], "c.ts": ["a.ts"] }))).toEqual(["a.ts -> b.ts -> c.ts -> a.ts"]);
    expect(cycles(g({ "a.ts": ["b.ts"], "b.ts": ["c.ts"], "c.ts": [] }))).toEqual([]);
  });

  it.each([
    ["screens/calendar/CalendarScreen.tsx", "screens/promises/rules.ts", true],
    ["screens/today/TodayScreen.tsx", "chat/model.ts", true],
    ["chat/Thread.tsx", "screens/people/rules.ts", true],
    ["screens/shared/PromiseRow.tsx", "screens/promises/rules.ts", true],
    ["screens/calendar/CalendarScreen.tsx", "screens/calendar/rules.ts", false],
    ["screens/calendar/CalendarScreen.tsx", "screens/shared/latest.ts", false],
    ["screens/calendar/CalendarScreen.tsx", "bridge/index.ts", false],
    ["screens/views.tsx", "screens/calendar/CalendarScreen.tsx", false],
    ["frame/views.tsx", "chat/ChatScreen.tsx", false],
  ])("%s -> %s is refused: %s", (from, to, refused) => {
    expect(crossScreenImports(g({ [from]: [to] })).length > 0).toBe(refused);
  });
});
