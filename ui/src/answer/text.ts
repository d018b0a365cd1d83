// The small text format answers are drawn in: paragraphs, "-", "*" and "•" bullets, numbered
// lists, "#" headings, and four inline marks (strong, code, citations, emphasis). Anything else,
// links, images and tags included, stays text. Every pattern is linear in the line's length, so
// hostile input cannot stall the page.

export type Block =
  | { kind: "paragraph"; lines: string[] }
  | { kind: "heading"; text: string }
  | { kind: "bullets"; items: string[] }
  | { kind: "numbered"; start: number; items: string[] };

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong"; text: string }
  | { kind: "code"; text: string }
  | { kind: "em"; text: string }
  | { kind: "cite"; numbers: number[] };

const BULLET = /^\s*[-*•]\s+(\S.*)$/u;
const NUMBERED = /^\s*(\d+)[.)]\s+(\S.*)$/u;
const HEADING = /^#{1,6}\s+(\S.*)$/u;
const INDENTED = /^\s\s/u;

export function parseBlocks(answer: string): Block[] {
  const blocks: Block[] = [];
  let paragraph: { kind: "paragraph"; lines: string[] } | null = null;
  const last = (): Block | undefined => blocks[blocks.length - 1];

  for (const raw of answer.replace(/\r/g, "").split("\n")) {
    const line = raw.trimEnd();
    if (line === "") {
      paragraph = null;
      continue;
    }
    let m: RegExpExecArray | null;
    if ((m = BULLET.exec(line))) {
      paragraph = null;
      const prev = last();
      if (prev && prev.kind === "bullets") prev.items.push(m[1]);
      else blocks.push({ kind: "bullets", items: [m[1]] });
      continue;
    }
    if ((m = NUMBERED.exec(line))) {
      paragraph = null;
      const prev = last();
      if (prev && prev.kind === "numbered") prev.items.push(m[2]);
      else blocks.push({ kind: "numbered", start: Number.parseInt(m[1], 10), items: [m[2]] });
      continue;
    }
    if ((m = HEADING.exec(line))) {
      paragraph = null;
      blocks.push({ kind: "heading", text: m[1] });
      continue;
    }
    const prev = last();
    if (paragraph === null && INDENTED.test(line) && prev && (prev.kind === "bullets" || prev.kind === "numbered")) {
      prev.items[prev.items.length - 1] += ` ${line.trim()}`;
      continue;
    }
    if (paragraph === null) {
      paragraph = { kind: "paragraph", lines: [] };
      blocks.push(paragraph);
    }
    paragraph.lines.push(line);
  }
  return blocks;
}

// One pattern, alternatives tried left to right: strong, code, citation, emphasis.
const INLINE = /(\*\*[^*]+\*\*)|(`[^`]+`)|(\[\d+(?:\s*,\s*\d+)*\])|((?<![*\p{L}\p{N}_])\*[^*\s][^*]*\*(?!\*))/gu;
const CITATION = /\[\d+(?:\s*,\s*\d+)*\]/g;

export function parseInline(line: string): Inline[] {
  const out: Inline[] = [];
  let text = "";
  let at = 0;
  const flush = () => {
    if (text !== "") out.push({ kind: "text", text });
    text = "";
  };
  INLINE.lastIndex = 0;
  for (let m = INLINE.exec(line); m !== null; m = INLINE.exec(line)) {
    text += line.slice(at, m.index);
    at = m.index + m[0].length;
    const whole = m[0];
    if (m[1] !== undefined && whole.length > 4) {
      flush();
      out.push({ kind: "strong", text: whole.slice(2, -2) });
    } else if (m[2] !== undefined && whole.length > 2) {
      flush();
      out.push({ kind: "code", text: whole.slice(1, -1) });
    } else if (m[3] !== undefined) {
      flush();
      out.push({ kind: "cite", numbers: (whole.match(/\d+/g) ?? []).map((d) => Number.parseInt(d, 10)) });
    } else if (m[4] !== undefined && whole.length > 2) {
      flush();
      out.push({ kind: "em", text: whole.slice(1, -1) });
    } else {
      text += whole;
    }
  }
  text += line.slice(at);
  flush();
  return out;
}

/** The answer as "Copy answer" puts it on the clipboard: every citation mark and the white
 *  space before it removed. (The white space is trimmed by hand: a leading "\\s*" in the
 *  pattern would rescan long runs of blanks at every position.) */
export function withoutCitations(answer: string): string {
  const pieces: string[] = [];
  let at = 0;
  CITATION.lastIndex = 0;
  for (let m = CITATION.exec(answer); m !== null; m = CITATION.exec(answer)) {
    pieces.push(answer.slice(at, m.index).trimEnd());
    at = m.index + m[0].length;
  }
  pieces.push(answer.slice(at));
  return pieces.join("");
}
