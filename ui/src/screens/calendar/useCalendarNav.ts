// Where the calendar stands: today, the month or week shown, the selected day and the item whose
// detail is open, with the steps between them and the keys that take them (←, →, T, Esc).
import { useCallback, useEffect, useRef, useState } from "react";
import { isSameMonth, startOfDay } from "date-fns";
import type { CalEvent, Fact } from "../../bridge";
import type { ScreenHost } from "../host";
import { keyAction, move, type Mode } from "./rules";

export type Selection = { kind: "event"; event: CalEvent } | { kind: "reminder"; id: string } | { kind: "promise"; promise: Fact } | null;

export function useCalendarNav(mode: Mode, host: ScreenHost) {
  const [today, setToday] = useState(() => startOfDay(new Date()));
  const [cursor, setCursor] = useState(() => startOfDay(new Date()));
  const [selected, setSelected] = useState(() => startOfDay(new Date()));
  const [selection, setSelection] = useState<Selection>(null);

  const step = useCallback(
    (dir: -1 | 1) => {
      const next = move(cursor, mode, dir, today);
      setCursor(next.cursor);
      setSelected(next.selected);
      setSelection(null);
    },
    [cursor, mode, today],
  );

  const goToday = useCallback(() => {
    const t = startOfDay(new Date());
    setToday(t);
    setCursor(t);
    setSelected(t);
    setSelection(null);
  }, []);

  const setMode = (m: Mode) => {
    if (m === mode) return;
    setCursor(selected);
    host.setCalendarPrefs({ mode: m });
  };

  const selectDay = (d: Date) => {
    setSelected(d);
    if (mode === "month" && !isSameMonth(d, cursor)) setCursor(d);
  };

  /** Selects the day and opens an item's detail on it (null: closes the detail). */
  const showItem = (d: Date, sel: Selection) => {
    selectDay(d);
    setSelection(sel);
  };

  return { today, setToday, cursor, selected, selection, setSelection, step, goToday, setMode, selectDay, showItem };
}

/** The calendar's keys, read at the moment: none while a dialog is open or the user types. */
export function useCalendarKeys(
  step: (dir: -1 | 1) => void,
  goToday: () => void,
  dialogOpen: boolean,
  selection: Selection,
  setSelection: (s: Selection) => void,
) {
  const keyState = useRef({ step, goToday, dialogOpen, selection });
  keyState.current = { step, goToday, dialogOpen, selection };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      const inDialog = keyState.current.dialogOpen || document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
      const action = keyAction(e, t?.tagName ?? null, !!t?.isContentEditable, inDialog);
      if (!action) return;
      if (action === "previous") keyState.current.step(-1);
      else if (action === "next") keyState.current.step(1);
      else if (action === "today") keyState.current.goToday();
      else if (action === "close") {
        if (!keyState.current.selection) return;
        // The Esc that closes the detail goes no further.
        e.preventDefault();
        e.stopPropagation();
        setSelection(null);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
    // Registered once; the state is read from the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
