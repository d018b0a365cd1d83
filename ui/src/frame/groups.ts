// The sidebar's conversation groups, measured from local midnights of calendar days.
import { startOfDay, subDays } from "date-fns";
import type { Conversation } from "./conversations";

export type GroupName = "Pinned" | "Today" | "Yesterday" | "Previous 7 days" | "Previous 30 days" | "Older";

export interface Group {
  name: GroupName;
  conversations: Conversation[];
}

/** The conversations the filter keeps: title or any question contains it, ignoring case. */
export function filterConversations(list: readonly Conversation[], filter: string): Conversation[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...list];
  return list.filter(
    (c) =>
      c.title.toLowerCase().includes(needle) || c.turns.some((t) => t.question.toLowerCase().includes(needle)),
  );
}

/** The group of a time (milliseconds) relative to `now`, by local calendar days. */
export function dayGroup(updatedAt: number, now: number): Exclude<GroupName, "Pinned"> {
  const midnight = startOfDay(now);
  if (updatedAt >= midnight.getTime()) return "Today";
  if (updatedAt >= subDays(midnight, 1).getTime()) return "Yesterday";
  if (updatedAt >= subDays(midnight, 7).getTime()) return "Previous 7 days";
  if (updatedAt >= subDays(midnight, 30).getTime()) return "Previous 30 days";
  return "Older";
}

export function groupConversations(list: readonly Conversation[], filter: string, now: number): Group[] {
  const sorted = filterConversations(list, filter).sort((a, b) => b.updatedAt - a.updatedAt);
  const groups: Group[] = [];
  const byName = new Map<GroupName, Group>();
  const add = (name: GroupName, c: Conversation) => {
    let g = byName.get(name);
    if (!g) {
      g = { name, conversations: [] };
      byName.set(name, g);
      groups.push(g);
    }
    g.conversations.push(c);
  };
  const pinned = sorted.filter((c) => c.pinned);
  if (pinned.length > 0) for (const c of pinned) add("Pinned", c);
  for (const c of sorted) if (!c.pinned) add(dayGroup(c.updatedAt, now), c);
  return groups;
}
