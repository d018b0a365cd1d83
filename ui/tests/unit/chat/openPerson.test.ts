import { beforeEach, describe, expect, it, vi } from "vitest";

// A plain stub, not a mock function: a mock function's own bookkeeping would report the failing
// reply as unhandled even where the code under test catches it.
const calls: unknown[][] = [];
let reply: () => Promise<unknown> = () => Promise.resolve([]);
vi.mock("../../../src/bridge", () => ({
  bridge: {
    invoke: (...args: unknown[]) => {
      calls.push(args);
      return reply();
    },
  },
}));

const { openPersonByName } = await import("../../../src/lib/openPerson");

const person = (key: string, name: string) => ({ key, name, kind: key.startsWith("group:") ? "group" : "person", sources: [], lastContact: 0, openPromises: 0 });
const people = [
  person("ana lima", "Ana Lima"),
  person("group:ana lima", "Ana Lima"),
  person("group:book club", "Book club"),
  person("émile zola", "Émile Zola"),
];

describe("opening a person by a name on screen", () => {
  beforeEach(() => {
    calls.length = 0;
  });

  it.each([
    ["a person before a group of the same key", "Ana Lima", "ana lima"],
    ["a group when no person has the key", "Book Club!", "group:book club"],
    ["punctuation and extra blanks reduced away", "  (Ana)   Lima ", "ana lima"],
    ["letters of any script, lower-cased", "ÉMILE Zola", "émile zola"],
    ["no match opens nothing", "Ben Okafor", null],
    ["a name of nothing but symbols opens nothing", "🎉 !!", null],
  ])("%s", async (_, name, want) => {
    reply = () => Promise.resolve(people);
    const navigate = vi.fn();
    await openPersonByName(name, navigate);
    expect(calls).toEqual([["people_list", { query: "" }]]);
    if (want === null) expect(navigate).not.toHaveBeenCalled();
    else expect(navigate).toHaveBeenCalledExactlyOnceWith({ kind: "person", key: want });
  });

  it("a list that cannot be read opens nothing and throws nothing", async () => {
    reply = () => Promise.reject(new Error("database locked"));
    const navigate = vi.fn();
    await expect(openPersonByName("Ana Lima", navigate)).resolves.toBeUndefined();
    expect(navigate).not.toHaveBeenCalled();
  });
});
