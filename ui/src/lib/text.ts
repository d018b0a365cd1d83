// Text rules that count Unicode code points, not UTF-16 units, so no character is cut in half.

/** The code points of `text`. */
export function codePoints(text: string): string[] {
  return Array.from(text);
}

/** A conversation's title from its first question: single spaces, trimmed, at most 60 characters. */
export function conversationTitle(question: string): string {
  const flat = question.replace(/\s+/gu, " ").trim();
  const chars = codePoints(flat);
  if (chars.length <= 60) return flat;
  return chars.slice(0, 57).join("").trimEnd() + "…";
}

const LETTER_DIGIT_BLANK = /[^\p{L}\p{M}\p{N}\s]/gu;
// Initials keep letters, digits and blanks only: a combining mark is not a letter, so a name
// starting with a stray one is not drawn as a lone accent.
const NOT_INITIAL_CHAR = /[^\p{L}\p{N}\s]/gu;

/** The initials every screen draws for a name: the first character (a code point) of each of
 *  its first two words, upper-cased, once everything but letters, digits and blanks is removed;
 *  "#" when nothing is left, and for a name without a letter (a phone number), whose first
 *  digits would read as someone's initials. */
export function initials(name: string): string {
  if (!/\p{L}/u.test(name)) return "#";
  const words = name.replace(NOT_INITIAL_CHAR, "").split(/\s+/u).filter((w) => w.length > 0);
  const out = words
    .slice(0, 2)
    .map((w) => codePoints(w)[0]!.toUpperCase())
    .join("");
  return out === "" ? "#" : out;
}

/** A name reduced to letters, digits and single blanks, lower-cased (a person's key). */
export function personKeyOf(name: string): string {
  return name
    .replace(LETTER_DIGIT_BLANK, "")
    .split(/\s+/u)
    .filter((w) => w.length > 0)
    .join(" ")
    .toLowerCase();
}

/** The first word of a name, for "Welcome back, …". */
export function firstWord(name: string): string {
  return name.trim().split(/\s+/u)[0] ?? "";
}

/** How many notes files the indexer could not read, as the footer and the settings say it. */
export function unreadFilesLine(count: number, locale?: string): string {
  return `${new Intl.NumberFormat(locale).format(count)} ${count === 1 ? "file" : "files"} could not be read`;
}

// C0 controls and DEL, except tab, line feed and carriage return: a terminal's bell or escape
// has no meaning on a page and would be drawn as a box.
const CONTROLS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/gu;

/** Outside text as the page draws it: without the control characters a page cannot show. */
export function shownText(text: string): string {
  return text.replace(CONTROLS, "");
}

const HEADING_MARK = /^[ \t]{0,3}#{1,6}[ \t]+/gmu;

/** An excerpt of a note as a card shows it: controls dropped, and a Markdown heading's "#" marks
 *  left off its line (the heading's words stay). */
export function excerptText(text: string): string {
  return shownText(text).replace(HEADING_MARK, "");
}
