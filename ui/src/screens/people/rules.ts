// Pure rules of the people list and the person page.

import { clockOfText } from "../../answer/display";

export function firstWord(name: string): string {
  const cut = name.indexOf(" ");
  return cut < 0 ? name : name.slice(0, cut);
}

export function emptyPeopleText(query: string): string {
  return query !== "" ? "No one matches." : "Connect a messaging source to see people here.";
}

/** The line of an upcoming excerpt: its first line naming the person, else its first line, with
 *  its 24-hour times (as calendar lines are stored) in the interface's own form. */
export function comingUpLine(content: string, firstName: string): string {
  const lines = content.split("\n");
  const needle = firstName.toLowerCase();
  const line = lines.find((l) => needle !== "" && l.toLowerCase().includes(needle)) ?? lines[0] ?? "";
  return line.replace(/(?<![\d:])\d{1,2}:\d{2}(?![\d:])/g, (time) => clockOfText(time));
}

export interface ReliabilityLike {
  youKept: number;
  youTotal: number;
  theyKept: number;
  theyTotal: number;
}

/** The reliability parts, each split so the kept count can be bold; null when both totals are 0. */
export function reliabilityParts(
  r: ReliabilityLike,
  first: string,
): { before: string; kept: number; after: string }[] | null {
  if (r.youTotal <= 0 && r.theyTotal <= 0) return null;
  const parts: { before: string; kept: number; after: string }[] = [];
  if (r.youTotal > 0) parts.push({ before: "You kept ", kept: r.youKept, after: ` of ${r.youTotal} promises to ${first}` });
  if (r.theyTotal > 0) parts.push({ before: `${first} kept `, kept: r.theyKept, after: ` of ${r.theyTotal} to you` });
  return parts;
}

export function askAboutPerson(name: string): string {
  return `What's the latest with ${name}?`;
}

export const PEOPLE_SEARCH_WAIT_MS = 120;
