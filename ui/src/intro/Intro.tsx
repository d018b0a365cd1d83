// The introduction shown on a first start: a welcome, the four explanation sections and the
// offer of a tour.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { AppIcon } from "./AppIcon";
import { Explanation, Legend } from "./Diagram";
import { sections } from "./explain";
import { INTRO_LAST, introStep } from "./tour";
import "./intro.css";
import { platform } from "../lib/platform";

export interface IntroProps {
  open: boolean;
  /** The engine in use, for the diagrams. */
  engine: string;
  /** Ends the introduction ("Skip", "Not now", Esc). */
  end(): void;
  /** "Show me around": ends the introduction and starts the tour. */
  tour(): void;
}

export function Introduction({ open, engine, end, tour }: IntroProps) {
  const [step, setStep] = useState(0);
  const mainRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (open) setStep(0);
  }, [open]);

  // The main button keeps the focus as the steps change.
  useLayoutEffect(() => {
    if (open) mainRef.current?.focus();
  }, [open, step]);

  const secs = sections(engine, platform);
  const middle = step >= 1 && step <= 4;

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && end()}>
      <Dialog.Portal>
        <Dialog.Overlay className="intro-backdrop" />
        <Dialog.Content
          className="intro-card"
          aria-label="How Quillet works"
          aria-describedby={undefined}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            mainRef.current?.focus();
          }}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
              e.preventDefault();
              setStep((s) => introStep(s, e.key));
            }
          }}
        >
          <Dialog.Title className="set-sr-only">How Quillet works</Dialog.Title>
          {middle && (
            <button type="button" className="intro-skip" onClick={end}>
              Skip
            </button>
          )}
          <div className="intro-body" key={step}>
            {step === 0 && (
              <div className="intro-centre">
                <AppIcon size={64} />
                <h2 className="intro-title">Welcome to Quillet</h2>
                <p>Ask anything about your own notes, messages, email and calendar, and get a short answer with its sources.</p>
                <p className="intro-muted">Here is how it works, in a few quick steps.</p>
              </div>
            )}
            {middle && (
              <>
                <Explanation section={secs[step - 1]} heading="h2" />
                {step === 1 && <Legend />}
              </>
            )}
            {step === INTRO_LAST && (
              <div className="intro-centre">
                <AppIcon size={64} />
                <h2 className="intro-title">You're all set</h2>
                <p>Want a quick look around the app? It takes about 20 seconds.</p>
              </div>
            )}
          </div>
          <div className="intro-dots" aria-hidden>
            {Array.from({ length: INTRO_LAST + 1 }, (_, i) => (
              <span key={i} className={i === step ? "intro-dot intro-dot-on" : "intro-dot"} />
            ))}
          </div>
          <div className="intro-buttons">
            {middle && (
              <button type="button" className="set-button" onClick={() => setStep((s) => s - 1)}>
                Back
              </button>
            )}
            {step === INTRO_LAST && (
              <button type="button" className="set-button" onClick={end}>
                Not now
              </button>
            )}
            {/* One main button for every step, so the focus stays on it as the steps change. */}
            <button
              type="button"
              ref={mainRef}
              className="set-button set-button-primary"
              onClick={() => (step < INTRO_LAST ? setStep((s) => s + 1) : tour())}
            >
              {step === 0 ? "Show me" : step < INTRO_LAST ? "Next" : "Show me around"}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
