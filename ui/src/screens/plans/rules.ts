// Pure rules of the plans screens: status names and the person a plan's open items are asked of.
// The rules of a plan's next step, which Today shares, are in ../shared/plan.

export function statusName(status: string): string {
  switch (status) {
    case "planning":
      return "Planning";
    case "decided":
      return "Decided";
    case "done":
      return "Done";
    default:
      return status;
  }
}

/** The plan's first group, else its first person, or null when it has no people. */
export function askTarget(people: readonly (readonly [string, string])[]): { key: string; name: string } | null {
  const group = people.find(([key]) => key.startsWith("group:"));
  const pick = group ?? people[0];
  return pick ? { key: pick[0], name: pick[1] } : null;
}

export function isGroupKey(key: string): boolean {
  return key.startsWith("group:");
}

export function askAboutItem(item: string): string {
  return `Ask about: ${item}`;
}

export function summariseQuestion(title: string): string {
  return `Summarise everything about: ${title}`;
}

export const TIMELINE_FIRST = 8;
