// The frame of the three action dialogs: a panel over a dimmed backdrop, its title and a close
// button; Esc or a press on the backdrop closes it. The closing Esc is marked handled, so the
// frame does not also stop a running question.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import "./dialogs.css";
import { focusLost, focusView } from "../lib/focus";

export interface DialogFrameProps {
  title: string;
  onClose: () => void;
  /** Takes the focus when the dialog opens. */
  initialFocus?: () => HTMLElement | null;
  children: ReactNode;
  footer: ReactNode;
}

export function DialogFrame({ title, onClose, initialFocus, children, footer }: DialogFrameProps) {
  // The dialogs are opened without a trigger of their own, so the focus is given back here to
  // whatever had it when the dialog opened, once the dialog has gone.
  const [returnTo] = useState(() => document.activeElement);
  useEffect(
    () => () => {
      setTimeout(() => {
        if (returnTo instanceof HTMLElement && returnTo.isConnected && returnTo !== document.body) returnTo.focus();
        else if (focusLost()) focusView();
      }, 0);
    },
    [returnTo],
  );
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-backdrop" />
        <Dialog.Content
          className="dialog-panel action-dialog"
          aria-describedby={undefined}
          onCloseAutoFocus={(e) => e.preventDefault()}
          onOpenAutoFocus={(e) => {
            const el = initialFocus?.();
            if (el) {
              e.preventDefault();
              el.focus();
            }
          }}
        >
          <header className="dialog-head">
            <Dialog.Title className="dialog-title">{title}</Dialog.Title>
            <Dialog.Close className="icon-button" title="Close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </header>
          <div className="dialog-body">{children}</div>
          <footer className="dialog-foot">{footer}</footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
