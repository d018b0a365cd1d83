// The Privacy page's and the shared history's rules: what cloud models may read, the
// private-conversation picker and the shared-history lines.
import { type Confirmation, grouped, type IndexLike, plural } from "../rules";

export interface RulesLike {
  sharedSources: string[];
  privateChats: string[];
  confirmBeforeSending: boolean;
}

export interface ChatLike {
  prefix: string;
  name: string;
  source: string;
}

export function toggled(list: string[], id: string, on: boolean): string[] {
  const without = list.filter((x) => x !== id);
  return on ? [...without, id] : without;
}

/** The rows of "Cloud models can read": Documents, then each enabled source. */
export function shareRows(index: IndexLike | null, rules: RulesLike): { id: string; name: string; on: boolean }[] {
  const rows = [{ id: "notes", name: "Documents" }];
  for (const s of index?.sources ?? []) if (s.enabled) rows.push({ id: s.id, name: s.name });
  return rows.map((r) => ({ ...r, on: rules.sharedSources.includes(r.id) }));
}

export const chatsOfSharedSources = (chats: ChatLike[], rules: RulesLike) =>
  chats.filter((c) => rules.sharedSources.includes(c.source));

export const PICKER_LIMIT = 80;

/** The private-conversation picker: up to 80 chats of shared sources whose name holds the filter. */
export function pickerRows(chats: ChatLike[], rules: RulesLike, filter: string): ChatLike[] {
  const f = filter.trim().toLowerCase();
  return chatsOfSharedSources(chats, rules)
    .filter((c) => c.name.toLowerCase().includes(f))
    .slice(0, PICKER_LIMIT);
}

export function neverShareText(n: number): string {
  return n === 0 ? "No conversations" : `${n} ${plural(n, "conversation")}`;
}

export const sharedCount = (n: number) => (n === 0 ? "None" : grouped(n));

export interface SharedEntryLike {
  at: number;
  to: string;
  question: string;
  passages: { heading: string; text: string }[];
}

/** The line under a shared question: receiver, passage count and date label. */
export function sharedLine(e: SharedEntryLike, dateLabel: (ms: number) => string): string {
  const to = e.to.split(" · ")[0];
  const n = e.passages.length;
  return `${to} · ${n} ${plural(n, "passage")} · ${dateLabel(e.at * 1000)}`;
}

export const CLEAR_HISTORY: Confirmation = {
  title: "Clear shared history?",
  body: "This deletes the record kept on this Mac. It can't undo what was already sent to the provider.",
  confirm: "Clear history",
  danger: true,
};
