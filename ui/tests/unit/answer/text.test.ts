import { describe, expect, it } from "vitest";
import { parseBlocks, parseInline, withoutCitations, type Block, type Inline } from "../../../src/answer/text";

describe("answer blocks", () => {
  const cases: [string, string, Block[]][] = [
    ["paragraph lines stay together; a blank line ends it", "a\nb  \n\nc", [
      { kind: "paragraph", lines: ["a", "b"] }, { kind: "paragraph", lines: ["c"] }]],
    ["carriage returns are removed", "a\r\nb\r\n", [{ kind: "paragraph", lines: ["a", "b"] }]],
    ["bullets of three kinds join one list", "- a\n* b\n  • c", [{ kind: "bullets", items: ["a", "b", "c"] }]],
    ["a paragraph line ends the list; a later bullet starts a new one", "- a\ntext\n- b", [
      { kind: "bullets", items: ["a"] }, { kind: "paragraph", lines: ["text"] }, { kind: "bullets", items: ["b"] }]],
    ["a blank line between bullets keeps one list", "- a\n\n- b", [{ kind: "bullets", items: ["a", "b"] }]],
    ["a numbered list starts at its first number", "3. three\n4) four", [{ kind: "numbered", start: 3, items: ["three", "four"] }]],
    ["a bullet after a numbered item starts a new list", "1. one\n- dot", [
      { kind: "numbered", start: 1, items: ["one"] }, { kind: "bullets", items: ["dot"] }]],
    ["a numbered item after bullets starts a numbered list", "- dot\n7. seven", [
      { kind: "bullets", items: ["dot"] }, { kind: "numbered", start: 7, items: ["seven"] }]],
    ["an indented line after an item joins it", "- first\n   more words\n2. x\n  tail", [
      { kind: "bullets", items: ["first more words"] }, { kind: "numbered", start: 2, items: ["x tail"] }]],
    ["the same line after a paragraph joins the paragraph", "text\n   more", [
      { kind: "paragraph", lines: ["text", "   more"] }]],
    ["an indented line after a list and a blank line joins the item", "- a\n\n  b", [{ kind: "bullets", items: ["a b"] }]],
    ["a line with one leading blank is a paragraph", "- a\n b", [{ kind: "bullets", items: ["a"] }, { kind: "paragraph", lines: [" b"] }]],
    ["headings of one to six signs", "# One\n###### Six\n####### Seven\n#NoSpace", [
      { kind: "heading", text: "One" }, { kind: "heading", text: "Six" }, { kind: "paragraph", lines: ["####### Seven", "#NoSpace"] }]],
    ["a heading ends the paragraph", "p\n## H\nq", [
      { kind: "paragraph", lines: ["p"] }, { kind: "heading", text: "H" }, { kind: "paragraph", lines: ["q"] }]],
    ["a bare marker is text", "-\n*\n1.", [{ kind: "paragraph", lines: ["-", "*", "1."] }]],
    ["markers without a blank after them are text", "-a\n****\n1.5 kg", [{ kind: "paragraph", lines: ["-a", "****", "1.5 kg"] }]],
    ["nothing", "", []],
  ];
  it.each(cases)("%s", (_name, input, want) => {
    expect(parseBlocks(input)).toEqual(want);
  });
});

const t = (text: string): Inline => ({ kind: "text", text });

describe("inline marks", () => {
  const cases: [string, string, Inline[]][] = [
    ["strong", "a **bold** b", [t("a "), { kind: "strong", text: "bold" }, t(" b")]],
    ["code", "run `ls -l` now", [t("run "), { kind: "code", text: "ls -l" }, t(" now")]],
    ["emphasis", "an *idea* here", [t("an "), { kind: "em", text: "idea" }, t(" here")]],
    ["one citation", "Yes [1].", [t("Yes "), { kind: "cite", numbers: [1] }, t(".")]],
    ["a list of citations, blanks around commas", "x [2, 3 ,4]", [t("x "), { kind: "cite", numbers: [2, 3, 4] }]],
    ["brackets around a letter stay text", "see [a] and [1-2]", [t("see [a] and [1-2]")]],
    ["four asterisks and a single one stay text", "**** and * alone", [t("**** and * alone")]],
    ["emphasis opened right after a letter stays text", "a*b* 2*c*", [t("a*b* 2*c*")]],
    ["emphasis must not open on a blank", "* not* x", [t("* not* x")]],
    ["three asterisks are no emphasis", "***x***", [t("*"), { kind: "strong", text: "x" }, t("*")]],
    ["a strong mark wins over emphasis at the same place", "**a** *b*", [
      { kind: "strong", text: "a" }, t(" "), { kind: "em", text: "b" }]],
    ["the earliest mark wins", "`a **b` c**", [{ kind: "code", text: "a **b" }, t(" c**")]],
    ["a citation inside code stays code", "`[1]`", [{ kind: "code", text: "[1]" }]],
    ["empty back-ticks stay text", "`` x", [t("`` x")]],
    ["tags, links and entities stay text", "<b>x</b> [link](javascript:alert(1)) &amp;", [
      t("<b>x</b> [link](javascript:alert(1)) &amp;")]],
  ];
  it.each(cases)("%s", (_name, input, want) => {
    expect(parseInline(input)).toEqual(want);
  });

  it("long hostile lines are read in linear time and kept whole", () => {
    for (const ch of ["*", "`", "[", "[1,", " ", "**a", "`a"]) {
      const line = ch.repeat(Math.ceil(100_000 / ch.length));
      const nodes = parseInline(line);
      expect(nodes.map((n) => ("text" in n ? n.text : "")).join("").length).toBeGreaterThan(0);
      expect(parseBlocks(line).length).toBeLessThanOrEqual(1);
    }
  });
});

describe("copying an answer", () => {
  it.each([
    ["Yes [1]. Also [2, 3]\nnext[4]", "Yes. Also\nnext"],
    ["no marks [a]", "no marks [a]"],
    ["  [1]", ""],
    ["[1] [2] end", " end"],
  ])("%j becomes %j", (input, want) => {
    expect(withoutCitations(input)).toBe(want);
  });
});
