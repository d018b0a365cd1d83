// Drafted messages are kept for three days under "vantel.drafts", keyed by the person and the
// instruction they were asked with, so a closed Message dialog reopens with its draft.

export const DRAFTS_KEY = "vantel.drafts";
export const DRAFT_LIFETIME_MS = 259_200_000;

export interface DraftEntry {
  text: string;
  by: string;
  ask: string;
  at: number;
}

type Store = Pick<Storage, "getItem" | "setItem">;

export function draftKey(personKey: string, instruction: string | null | undefined): string {
  return `${personKey}|${instruction ?? ""}`;
}

function isEntry(v: unknown): v is DraftEntry {
  if (typeof v !== "object" || v === null) return false;
  const e = v as Record<string, unknown>;
  return typeof e.text === "string" && typeof e.by === "string" && typeof e.ask === "string" && typeof e.at === "number";
}

/** The entries still young enough; an unreadable store counts as empty. */
export function readDrafts(storage: Store, now: number): Record<string, DraftEntry> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(DRAFTS_KEY) ?? "{}");
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return Object.create(null);
  const out: Record<string, DraftEntry> = Object.create(null);
  for (const [k, v] of Object.entries(parsed)) {
    if (isEntry(v) && now - v.at < DRAFT_LIFETIME_MS) out[k] = v;
  }
  return out;
}

/** Puts the draft under its key, or removes the key's entry when the text is blank. Failures to
 *  write are ignored. */
export function saveDraft(storage: Store, key: string, entry: DraftEntry): void {
  try {
    const all = readDrafts(storage, entry.at);
    if (entry.text.trim() === "") delete all[key];
    else all[key] = entry;
    storage.setItem(DRAFTS_KEY, JSON.stringify(all));
  } catch {
    // Out of room or storage refused: the draft lives on in the dialog.
  }
}
