// The three action dialogs, opened by any screen with prefilled values.
import { CalendarDialog } from "./CalendarDialog";
import { MessageDialog } from "./MessageDialog";
import { ReminderDialog } from "./ReminderDialog";
import type { CalendarPrefill, MessagePrefill, ReminderPrefill } from "./rules";

export type ActionDialog =
  | { kind: "calendar"; prefill: CalendarPrefill }
  | { kind: "reminder"; prefill: ReminderPrefill }
  | { kind: "message"; prefill: MessagePrefill };

/** Draws the dialog asked for, or nothing. Each opening starts from its prefill. */
export function ActionDialogs({ dialog, onClose }: { dialog: ActionDialog | null; onClose: () => void }) {
  if (dialog === null) return null;
  switch (dialog.kind) {
    case "calendar":
      return <CalendarDialog prefill={dialog.prefill} onClose={onClose} />;
    case "reminder":
      return <ReminderDialog prefill={dialog.prefill} onClose={onClose} />;
    case "message":
      return <MessageDialog prefill={dialog.prefill} onClose={onClose} />;
  }
}

export { CalendarDialog, MessageDialog, ReminderDialog };
export { prefillFromTime, type CalendarPrefill, type MessagePrefill, type ReminderPrefill } from "./rules";
