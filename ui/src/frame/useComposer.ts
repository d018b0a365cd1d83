// The question field's state, kept by the frame so that it survives leaving the chat view, and
// the field itself, which the chat screen registers so that the frame can focus it.
import { useCallback, useRef, useState } from "react";
import type { ComposerState } from "./context";

export function useComposer() {
  const [composer, setComposerState] = useState<ComposerState>({ mode: "ask", text: "", scope: { kind: "all" } });
  const composerEl = useRef<HTMLTextAreaElement | null>(null);
  const registerComposer = useCallback((el: HTMLTextAreaElement | null) => {
    composerEl.current = el;
  }, []);
  const focusComposer = useCallback(() => {
    requestAnimationFrame(() => composerEl.current?.focus());
  }, []);
  const setComposer = useCallback(
    (change: Partial<ComposerState> | ((c: ComposerState) => Partial<ComposerState>)) =>
      setComposerState((c) => ({ ...c, ...(typeof change === "function" ? change(c) : change) })),
    [],
  );
  return { composer, setComposer, composerEl, registerComposer, focusComposer };
}
