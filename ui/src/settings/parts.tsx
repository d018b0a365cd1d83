// The pieces every settings page is drawn from: sections, rows, switches, the confirmation
// dialog and a status line that clears itself.
import * as Dialog from "@radix-ui/react-dialog";
import * as Switch from "@radix-ui/react-switch";
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MutableRefObject,
  type ReactNode,
} from "react";
import type { Confirmation } from "./rules";
import { here } from "../lib/platform";
import { focusView } from "../lib/focus";

// Labels, descriptions and footers written as text are the interface's own words, said in the
// platform's terms; the pages pass the back end's sentences as elements or through `said`.
function ownWords(node: ReactNode): ReactNode {
  return typeof node === "string" ? here(node) : node;
}

export function Head({ title, line, picture }: { title: string; line: string; picture?: ReactNode }) {
  return (
    <header className="set-head">
      {picture}
      <div>
        <h2 className="set-title">{title}</h2>
        <p className="set-line">{here(line)}</p>
      </div>
    </header>
  );
}

export function Section({
  title,
  footer,
  danger,
  children,
}: {
  title?: string;
  footer?: ReactNode;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <section className={danger ? "set-section set-danger" : "set-section"}>
      {title !== undefined && <h3 className="set-section-title">{here(title)}</h3>}
      <div className="set-card">{children}</div>
      {footer !== undefined && <p className="set-footer">{ownWords(footer)}</p>}
    </section>
  );
}

export function Row({
  label,
  description,
  tone,
  children,
  labelFor,
}: {
  label: ReactNode;
  description?: ReactNode;
  tone?: "warning" | "bad";
  children?: ReactNode;
  labelFor?: string;
}) {
  return (
    <div className="set-row">
      <div className="set-row-text">
        {labelFor ? (
          <label className="set-row-label" htmlFor={labelFor}>
            {ownWords(label)}
          </label>
        ) : (
          <div className="set-row-label">{ownWords(label)}</div>
        )}
        {description !== undefined && description !== "" && (
          <div className={tone ? `set-row-desc set-${tone}` : "set-row-desc"}>{ownWords(description)}</div>
        )}
      </div>
      {children !== undefined && <div className="set-row-control">{children}</div>}
    </div>
  );
}

export function Toggle({
  checked,
  disabled,
  label,
  onChange,
}: {
  checked: boolean;
  disabled?: boolean;
  label: string;
  onChange(on: boolean): void;
}) {
  return (
    <Switch.Root className="set-switch" checked={checked} disabled={disabled} aria-label={label} onCheckedChange={onChange}>
      <Switch.Thumb className="set-switch-thumb" />
    </Switch.Root>
  );
}

/** A word for a state, in a tone. */
export function Pill({ tone, children }: { tone: "plain" | "busy" | "good" | "bad"; children: ReactNode }) {
  return <span className={`set-pill set-pill-${tone}`}>{children}</span>;
}

export function Bar({ percent, label }: { percent: number; label: string }) {
  const p = Math.max(0, Math.min(100, percent));
  return (
    <div className="set-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
      <div className="set-bar-fill" style={{ width: `${p}%` }} />
    </div>
  );
}

// ---- Confirmation ----

type Ask = (c: Confirmation) => Promise<boolean>;

const ConfirmContext = createContext<Ask>(() => Promise.resolve(false));

/** Asks the user; yields true for the confirmation, false for Cancel, Esc or a press outside. */
export const useConfirm = () => useContext(ConfirmContext);

/** What the overlay's own key handling needs to know of the confirmation, read at the moment. */
export interface ConfirmControl {
  asking(): boolean;
  cancel(): void;
}

interface Asking {
  c: Confirmation;
  answer(yes: boolean): void;
  /** Where the focus was when the question was asked: it goes back there afterwards. */
  from: Element | null;
}

/**
 * The confirmation dialog. Esc and presses outside it are not left to the dialog library: its
 * layer stack catches up with a newly opened or closed dialog only a few tasks later, and a
 * press or key in that gap went to the wrong dialog or to none. Here a press on the confirmation's
 * backdrop answers Cancel at once, and the overlay's key handler asks `control` whether a
 * question is showing.
 */
export function ConfirmProvider({ children, control }: { children: ReactNode; control?: MutableRefObject<ConfirmControl | null> }) {
  const [asking, setAsking] = useState<Asking | null>(null);
  // Kept in step with every ask and answer, not with rendering.
  const current = useRef<Asking | null>(null);
  const ask = useCallback<Ask>(
    (c) =>
      new Promise<boolean>((resolve) => {
        // Only one is shown at a time: a newer question cancels the older one.
        const prev = current.current;
        const next: Asking = { c, answer: resolve, from: prev?.from ?? document.activeElement };
        current.current = next;
        setAsking(next);
        prev?.answer(false);
      }),
    [],
  );
  const finish = useCallback((yes: boolean) => {
    const a = current.current;
    if (!a) return;
    current.current = null;
    setAsking(null);
    a.answer(yes);
  }, []);
  useLayoutEffect(() => {
    if (!control) return;
    control.current = { asking: () => current.current !== null, cancel: () => finish(false) };
    return () => {
      control.current = null;
    };
  }, [control, finish]);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const returnTo = useRef<Element | null>(null);
  if (asking) returnTo.current = asking.from;
  return (
    <ConfirmContext.Provider value={ask}>
      {children}
      <Dialog.Root open={asking !== null} onOpenChange={(open) => !open && finish(false)}>
        <Dialog.Portal>
          <Dialog.Overlay
            className="set-confirm-backdrop"
            onClick={(e) => {
              if (e.target === e.currentTarget) finish(false);
            }}
          />
          <Dialog.Content
            className="set-confirm"
            role="alertdialog"
            aria-describedby="set-confirm-body"
            onOpenAutoFocus={(e) => {
              e.preventDefault();
              confirmRef.current?.focus();
            }}
            onCloseAutoFocus={(e) => {
              // Back to the control that asked, when it is still there.
              e.preventDefault();
              const to = returnTo.current;
              returnTo.current = null;
              returnFocus(to);
            }}
            // Esc and outside presses are the overlay's and the backdrop's (above).
            onEscapeKeyDown={(e) => e.preventDefault()}
            onPointerDownOutside={(e) => e.preventDefault()}
          >
            {asking && (
              <>
                <Dialog.Title className="set-confirm-title">{asking.c.title}</Dialog.Title>
                <Dialog.Description id="set-confirm-body" className="set-confirm-body">
                  {here(asking.c.body)}
                </Dialog.Description>
                <div className="set-confirm-buttons">
                  <button type="button" className="set-button" onClick={() => finish(false)}>
                    Cancel
                  </button>
                  <button
                    type="button"
                    ref={confirmRef}
                    className={asking.c.danger ? "set-button set-button-danger" : "set-button set-button-primary"}
                    onClick={() => finish(true)}
                  >
                    {asking.c.confirm}
                  </button>
                </div>
              </>
            )}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </ConfirmContext.Provider>
  );
}

/**
 * Puts the focus back on `to` after a dialog closed, unless the focus has already gone somewhere
 * else (another dialog that opened meanwhile keeps it).
 */
export function returnFocus(to: Element | null) {
  const now = document.activeElement;
  if (now !== null && now !== document.body && now.isConnected) return;
  if (to instanceof HTMLElement && to.isConnected && to !== document.body) to.focus();
  else focusView();
}

/** A message that clears itself after `ms`. */
export function useFlash(ms: number): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const show = useCallback(
    (t: string) => {
      if (timer.current) clearTimeout(timer.current);
      setText(t);
      timer.current = setTimeout(() => setText(null), ms);
    },
    [ms],
  );
  return [text, show];
}

/** Whether the component is still mounted, for replies that arrive after a page was left. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export function LinkButton({ onClick, children }: { onClick(): void; children: ReactNode }) {
  return (
    <button type="button" className="set-link" onClick={onClick}>
      {children}
    </button>
  );
}
