// The General page's rules: the login item and app lock rows, and the backup's file dialogs,
// confirmation and outcome.
import { type Confirmation, plural } from "../rules";

export type LoginItem = "on" | "off" | "needsApproval" | "unavailable";

export function loginItemRow(state: LoginItem | null): {
  checked: boolean;
  disabled: boolean;
  description: "needsApproval" | string;
} {
  const checked = state === "on" || state === "needsApproval";
  const disabled = state === null || state === "unavailable";
  let description = "Start Quillet when you log in to your Mac, so it stays up to date.";
  if (state === "needsApproval") description = "needsApproval";
  else if (state === "unavailable") description = "Available in the installed app.";
  return { checked, disabled, description };
}

export function appLockDescription(available: boolean | null): string {
  return available === false ? "This Mac can't confirm its owner (no Touch ID or password set)." : "Lock Quillet when it opens.";
}

export const LOCK_AGAIN: { minutes: number; label: string }[] = [
  { minutes: 0, label: "Only when Quillet opens" },
  { minutes: 5, label: "After 5 minutes idle" },
  { minutes: 15, label: "After 15 minutes idle" },
  { minutes: 60, label: "After 1 hour idle" },
];

/** The backup's suggested file name, dated in UTC. */
export function backupName(now: Date): string {
  return `Quillet backup ${now.toISOString().slice(0, 10)}.json`;
}

const BACKUP_FILTERS = [{ name: "Quillet backup", extensions: ["json"] }];

export const exportDialog = (now: Date) => ({ title: "Export Quillet backup", defaultName: backupName(now), filters: BACKUP_FILTERS });
export const importDialog = () => ({ title: "Import Quillet backup", filters: BACKUP_FILTERS });

export const backupSavedText = (path: string) => `Backup saved to ${path}.`;

export function restoredText(count: number): string {
  return count > 0 ? `Backup restored · ${count} ${plural(count, "conversation")}.` : "Backup restored.";
}

export const IMPORT: Confirmation = {
  title: "Import a backup?",
  body: "Your profile, preferences and privacy rules are replaced with the backup's. Its conversations are added to the ones here. API keys aren't in backups, so connect your cloud model again if you use one.",
  confirm: "Choose backup…",
  danger: false,
};

