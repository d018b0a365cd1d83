import { describe, expect, test } from "vitest";
import { conversationTitle, excerptText, firstWord, initials, personKeyOf, shownText } from "../../../src/lib/text";

describe("code-point text rules", () => {
  const a60 = "a".repeat(60);
  test.each([
    { name: "60 characters stay whole", q: a60, want: a60 },
    { name: "61 characters: 57 and an ellipsis", q: "b".repeat(61), want: "b".repeat(57) + "…" },
    { name: "white space made single and trimmed", q: "  where   is\n\tthe  key ", want: "where is the key" },
    { name: "the cut is trimmed at its end", q: "x".repeat(56) + " " + "y".repeat(10), want: "x".repeat(56) + "…" },
    { name: "emoji count as one character each", q: "😀".repeat(60), want: "😀".repeat(60) },
    { name: "no emoji cut in half", q: "😀".repeat(61), want: "😀".repeat(57) + "…" },
  ])("title: $name", ({ q, want }) => {
    expect(conversationTitle(q)).toBe(want);
  });

  test.each([
    { name: "two words", n: "sam rivera", want: "SR" },
    { name: "only the first two words", n: "Ana Maria Lopez", want: "AM" },
    { name: "accented and other scripts", n: "Élodie Ørsted", want: "ÉØ" },
    { name: "Cyrillic", n: "юлия петрова", want: "ЮП" },
    { name: "punctuation removed", n: "(Dr.) O'Neil", want: "DO" },
    { name: "digits kept", n: "42 crew", want: "4C" },
    { name: "an emoji prefix does not count", n: "🎉 Party people", want: "PP" },
    { name: "nothing left", n: "🎉 !!", want: "#" },
    { name: "empty", n: "", want: "#" },
    { name: "a phone number is no one's initials", n: "+49 151 2345678", want: "#" },
    { name: "a number with dashes", n: "555-0100", want: "#" },
    { name: "an astral letter is not halved", n: "𝐀lpha", want: "𝐀" },
  ])("initials: $name", ({ n, want }) => {
    expect(initials(n)).toBe(want);
  });

  test("person keys keep letters and digits of any script", () => {
    expect(personKeyOf("  Zoë   O'Brien-Smith 2 ")).toBe("zoë obriensmith 2");
    expect(personKeyOf("Χρήστος")).toBe("χρήστος");
    expect(firstWord("  Sam  Rivera ")).toBe("Sam");
  });
});

describe("outside text as drawn", () => {
  test.each([
    { name: "bell and escape dropped", text: "Ring\u0007 \u001b[31mred\u001b[0m", want: "Ring [31mred[0m" },
    { name: "line breaks and tabs stay", text: "a\tb\nc\r\nd", want: "a\tb\nc\r\nd" },
    { name: "NUL, vertical tab, form feed and DEL dropped", text: "a\u0000b\u000bc\u000cd\u007fe", want: "abcde" },
    { name: "printable and right-to-left text untouched", text: "invoice\u202etxt.exe שלום", want: "invoice\u202etxt.exe שלום" },
  ])("$name", ({ text, want }) => {
    expect(shownText(text)).toBe(want);
  });

  test("a note's excerpt shows headings without their marks", () => {
    expect(excerptText("# Spare key\nUnder the pot.\n  ## Also\n#hashtag stays\n####### seven is text")).toBe(
      "Spare key\nUnder the pot.\nAlso\n#hashtag stays\n####### seven is text",
    );
  });
});
