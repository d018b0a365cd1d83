import { describe, expect, it } from "vitest";
import { introStep, presentStops, spotlight, tipPlace, tipWidth } from "../../../src/intro/tour";
import { engineNode, sections } from "../../../src/intro/explain";

describe("tour tip", () => {
  it.each([
    [1100, 300],
    [332, 300],
    [331, 299],
    [320, 288],
    [20, 0],
  ])("is min(300, width - 32) wide in a window %i wide", (w, want) => {
    expect(tipWidth(w)).toBe(want);
  });

  it("grows the spotlight by 6 px", () => {
    expect(spotlight({ left: 10, top: 20, width: 100, height: 40 })).toEqual({ left: 4, top: 14, width: 112, height: 52 });
  });

  it.each([
    // spotlight, window, expected
    ["room below", { left: 400, top: 100, width: 200, height: 40 }, 1100, 760, { width: 300, left: 350, below: true, top: 152 }],
    ["exactly 160 px of room", { left: 400, top: 560, width: 200, height: 40 }, 1100, 760, { width: 300, left: 350, below: true, top: 612 }],
    ["near the bottom edge", { left: 400, top: 561, width: 200, height: 40 }, 1100, 760, { width: 300, left: 350, below: false, bottom: 760 - 549 }],
    ["clamped at the left", { left: 0, top: 100, width: 40, height: 40 }, 1100, 760, { width: 300, left: 16, below: true, top: 152 }],
    ["clamped at the right", { left: 1060, top: 100, width: 40, height: 40 }, 1100, 760, { width: 300, left: 784, below: true, top: 152 }],
    ["narrow window", { left: 100, top: 100, width: 40, height: 40 }, 320, 760, { width: 288, left: 16, below: true, top: 152 }],
  ])("%s", (_, spot, w, h, want) => {
    expect(tipPlace(spot, w, h)).toEqual(want);
  });
});

describe("tour stops", () => {
  it("leaves out stops whose element is missing", () => {
    expect(presentStops(() => true).map((s) => s.mark)).toEqual(["composer", "scope", "model", "views", "settings"]);
    expect(presentStops((m) => m !== "model").map((s) => s.title)).toEqual([
      "Ask anything",
      "Look in one place",
      "Built for you",
      "Sources and privacy",
    ]);
  });
});

describe("introduction keys", () => {
  it.each([
    [0, "ArrowRight", 1],
    [4, "ArrowRight", 5],
    [5, "ArrowRight", 5],
    [0, "ArrowLeft", 0],
    [3, "ArrowLeft", 2],
    [2, "Enter", 2],
  ])("step %i with %s goes to %i", (step, key, want) => {
    expect(introStep(step, key)).toBe(want);
  });
});

describe("explanation sections", () => {
  it("follows the engine in use in the ask diagram", () => {
    const node = (engine: string) => sections(engine)[1].diagram.lanes[0].nodes[2];
    expect(node("local")).toEqual({ title: "Quillet's model", line: "On this Mac", tone: "mac" });
    expect(node("cloud")).toEqual({ title: "Your cloud model", line: "Gets only those passages", tone: "cloud" });
    expect(node("apple")).toEqual(engineNode("privateCloud"));
    expect(node("apple").title).toBe("Apple Intelligence");
  });

  it("keeps the four sections in order", () => {
    expect(sections("apple").map((s) => s.id)).toEqual(["tovel", "ask", "models", "privacy"]);
  });

  // A build may have no download to offer: the tour and How it works never promise one, and
  // off the Mac they speak of this computer.
  it.each(["apple", "local", "cloud"])("off the Mac, with %s answering, promises no download and names no Mac", (engine) => {
    for (const s of sections(engine, "linux")) {
      const nodes = s.diagram.lanes.flatMap((l) => l.nodes);
      const words = [s.title, s.text, ...nodes.flatMap((n) => [n.title, n.line ?? ""]), ...s.diagram.lanes.map((l) => l.label ?? "")];
      for (const w of words) {
        expect(w).not.toMatch(/download/i);
        expect(w).not.toMatch(/\bMac\b/);
      }
    }
    expect(sections(engine, "linux").find((s) => s.id === "models")?.text).toContain("once it's set up in Settings → Models");
  });
});
