// The action dialogs as the screens open them: one request at a time, closed through onClose.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";

import type { CalendarPrefill, MessagePrefill, ReminderPrefill } from "../dialogs/rules";
export { prefillFromTime } from "../dialogs/rules";
export type { CalendarPrefill, MessagePrefill, ReminderPrefill };

export type DialogRequest =
  | { kind: "calendar"; prefill: CalendarPrefill }
  | { kind: "reminders"; prefill: ReminderPrefill }
  | { kind: "message"; prefill: MessagePrefill };

function titleOf(r: DialogRequest): string {
  if (r.kind === "calendar") return "Add to Calendar";
  if (r.kind === "reminders") return "Add to Reminders";
  return `Message ${r.prefill.personName}`;
}

/** Draws the open dialog, if any. */
export function ScreenDialog({ request, onClose }: { request: DialogRequest | null; onClose: () => void }) {
  if (!request) return null;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="sc-dialog-backdrop" />
        <Dialog.Content className="sc-dialog" aria-describedby={undefined}>
          <header>
            <Dialog.Title>{titleOf(request)}</Dialog.Title>
            <Dialog.Close title="Close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </header>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
