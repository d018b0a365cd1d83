// Index & storage's rules: the index's passages and state, its last error, and rebuilding it.
import { unreadFilesLine } from "../../lib/text";
import { type Confirmation, grouped, type IndexLike } from "../rules";

/** The index's passages: its own chunks and those of every enabled source. */
export function passages(index: IndexLike): number {
  return index.chunks + index.sources.filter((s) => s.enabled).reduce((n, s) => n + s.chunks, 0);
}

/** The documents folder's file count: none yet while a first read is under way. */
export function filesText(docs: number, busy: boolean): string {
  if (docs === 0) return busy ? "Reading files…" : "No files";
  return `${grouped(docs)} ${docs === 1 ? "file" : "files"}`;
}

/** Index & storage's "Status". */
export function indexState(index: IndexLike | null): string {
  if (!index) return "Checking";
  if (index.state !== "idle") {
    return `${index.state === "scanning" ? "Scanning" : "Indexing"} ${grouped(index.progressDone)} of ${grouped(index.progressTotal)}`;
  }
  // A failed file the list already names is no failed run: the rebuild read everything else.
  if (otherLastError(index) !== null) return "Last run failed";
  if (index.failedFiles.length > 0) return unreadFilesLine(index.failedFiles.length);
  return "Up to date";
}

/**
 * The last error, unless it only repeats a failed file the list already shows: the indexer puts
 * the first failure of a batch there, in the form "{path}: {reason}".
 */
export function otherLastError(index: Pick<IndexLike, "lastError" | "failedFiles">): string | null {
  const e = index.lastError;
  if (!e) return null;
  return index.failedFiles.some((f) => e.startsWith(`${f.path}: ${f.reason}`)) ? null : e;
}

/** "Rebuild…" waits for an idle index with a notes folder. */
export const canRebuild = (index: IndexLike | null) => !!index && index.state === "idle" && !!index.notesDir;

export const REBUILD: Confirmation = {
  title: "Rebuild the index?",
  // A re-index deletes every stored passage before reading again, so the old index is not
  // searchable meanwhile: the body says what the user will see.
  body: "Quillet re-reads and re-embeds every source. Until it's done, which can take a while on large folders, search finds only what has been read again.",
  confirm: "Rebuild",
  danger: false,
};
