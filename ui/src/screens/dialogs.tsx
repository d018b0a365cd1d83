// The action dialogs as the screens open them: one request at a time, closed through onClose.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";

export interface CalendarPrefill {
  title: string;
  /** Local "yyyy-MM-dd". */
  date: string;
  /** Local "HH:mm", or none. */
  time?: string | null;
  allDay?: boolean;
  durationMinutes?: number;
  notes?: string | null;
}

export interface ReminderPrefill {
  title: string;
  /** Local "yyyy-MM-dd" or "yyyy-MM-ddTHH:mm", or none. */
  due?: string | null;
  notes?: string | null;
}

export interface MessagePrefill {
  personKey: string;
  personName: string;
  instruction?: string | null;
}

export type DialogRequest =
  | { kind: "calendar"; prefill: CalendarPrefill }
  | { kind: "reminders"; prefill: ReminderPrefill }
  | { kind: "message"; prefill: MessagePrefill };

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

/** The Add to Calendar prefill for a time in seconds. */
export function prefillFromTime(seconds: number, title: string, allDay: boolean, notes?: string | null): CalendarPrefill {
  const d = new Date(seconds * 1000);
  return {
    title,
    date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`,
    time: allDay ? null : `${pad(d.getHours())}:${pad(d.getMinutes())}`,
    allDay,
    notes: notes ?? null,
  };
}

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
