// Texts and flags the frame derives from the statuses of the back end.
import type { AiStatus, ChatModelStatus, CloudStatus, Health, IndexStatus } from "../bridge/records";
import { unreadFilesLine } from "../lib/text";
import type { AppPrefs } from "./prefs";

export type EngineId = "apple" | "local" | "cloud" | "privateCloud";

/** The engine a question would go to now. */
export function engineInUse(
  ai: AiStatus | null,
  health: Health | null,
  cloud: CloudStatus | null,
  app: Pick<AppPrefs, "useCloud">,
): EngineId {
  if (ai) return ai.plan.engine ?? "apple";
  if (health?.cloudOnly) return "cloud";
  if (app.useCloud && cloud?.provider) return "cloud";
  return "local";
}

/** Whether Quillet's model can't be had here: it isn't running, and its file is missing and this
 *  build can't download it. A status not known yet says nothing. */
export function localModelUnobtainable(health: Health | null, chat: ChatModelStatus | null | undefined): boolean {
  return health?.chat !== true && chat?.state === "missing" && chat.downloadable === false;
}

export function isBusy(index: IndexStatus | null): boolean {
  return index !== null && index.state !== "idle";
}

export function isOffline(health: Health | null, engine: EngineId): boolean {
  if (!health) return false;
  return !health.embed || (engine === "local" && !health.chat && !health.cloudOnly);
}

/** The index's own passages and those of every enabled source. */
export function passageCount(index: IndexStatus): number {
  return index.chunks + index.sources.filter((s) => s.enabled).reduce((sum, s) => sum + s.chunks, 0);
}

export function sourceCount(index: IndexStatus): number {
  const sources = index.sources.filter((s) => s.enabled && s.chunks > 0).length;
  return sources + (index.notesDir !== null && index.notesDir !== "" && index.chunks > 0 ? 1 : 0);
}

/** Percent done while a total is known, never 100 while still running. */
export function progressPercent(index: IndexStatus): number | null {
  if (index.progressTotal <= 0) return null;
  return Math.min(99, Math.round((index.progressDone / index.progressTotal) * 100));
}

export function footerLine(index: IndexStatus | null, health: Health | null, engine: EngineId): string {
  if (isOffline(health, engine)) return "A model server is offline";
  if (index && isBusy(index)) {
    const p = progressPercent(index);
    return p === null ? "Reading new items…" : `Reading new items · ${p}%`;
  }
  if (!index) return "…";
  // "Up to date" must be true: a file that could not be read is not in the index.
  if (index.failedFiles.length > 0) return unreadFilesLine(index.failedFiles.length);
  const n = sourceCount(index);
  if (n === 0) return "No sources yet";
  return `Up to date · ${n} ${n === 1 ? "source" : "sources"}`;
}

export type Dot = "bad" | "ok" | "unknown";

export function footerDot(health: Health | null, engine: EngineId): Dot {
  if (isOffline(health, engine)) return "bad";
  return health ? "ok" : "unknown";
}

export function footerTooltip(index: IndexStatus | null, locale?: string): string {
  const n = index ? passageCount(index) : 0;
  return `${new Intl.NumberFormat(locale).format(n)} passages searchable on this Mac`;
}

/** The header's warning, or null when nothing needs the user. */
export function headerWarning(
  health: Health | null,
  engine: EngineId,
  cloud: CloudStatus | null,
  ai: AiStatus | null,
): string | null {
  if (!health) return null;
  const planless = ai !== null && ai.plan.engine === null;
  const cloudWithout = engine === "cloud" && cloud !== null && cloud.provider === null;
  const show = !health.embed || (engine === "local" && !health.chat) || cloudWithout || planless;
  if (!show) return null;
  if (planless) return "Choose how Quillet answers";
  if (cloudWithout) return "Connect a cloud model to ask questions";
  if (!health.chat && !health.embed) return "Models offline";
  if (health.embed) return "Chat model not running · set it up or connect a cloud model";
  return "Embedding model offline";
}
