// The action dialogs as the screens open them: one request at a time, closed through onClose.
import { ActionDialogs, type ActionDialog } from "../dialogs";

export { prefillFromTime, type CalendarPrefill, type MessagePrefill, type ReminderPrefill } from "../dialogs";

export type DialogRequest = ActionDialog;

export function ScreenDialog({ request, onClose }: { request: DialogRequest | null; onClose: () => void }) {
  return <ActionDialogs dialog={request} onClose={onClose} />;
}
