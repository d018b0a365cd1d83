// What the calendar shows for the range on screen: events and reminders read on this Mac, open
// promises with a due date, reminders ticked but not yet read back, and each day's items. Fetched
// again when the range changes, when the window regains focus and shortly after a tick.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { startOfDay } from "date-fns";
import { bridge, type CalEvent, type CalendarRange, type CalReminder, type Fact } from "../../bridge";
import type { CalendarPrefs } from "../host";
import { latest } from "../shared/latest";
import { errorText } from "../shared/promise";
import { buckets, settlePending, tickError as tickErrorText, withPending, type DayItem } from "./rules";

export const TICK_REFETCH_MS = 800;

export type Item = DayItem<CalEvent, CalReminder, Fact>;

export function useCalendarData(range: { from: number; to: number }, prefs: CalendarPrefs, setToday: (d: Date) => void) {
  const [data, setData] = useState<CalendarRange | null>(null);
  const [promises, setPromises] = useState<Fact[]>([]);
  const [pending, setPending] = useState<Map<string, boolean>>(() => new Map());
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());
  const [tickError, setTickError] = useState<string | null>(null);
  const rangeReq = useRef(latest());
  const promisesReq = useRef(latest());
  const tickTimer = useRef<number | null>(null);

  const fetchData = useCallback(() => {
    const a = rangeReq.current.next();
    bridge.invoke("calendar_range", { from: range.from, to: range.to }).then(
      (d) => {
        if (!rangeReq.current.isLatest(a)) return;
        setData(d);
        setPending((p) => settlePending(p, d.reminders));
      },
      (e: unknown) => {
        if (!rangeReq.current.isLatest(a)) return;
        setData({ events: [], reminders: [], calendarError: errorText(e), remindersError: null });
      },
    );
    const b = promisesReq.current.next();
    bridge.invoke("promises_list", { direction: null, includeDone: false }).then(
      (l) => promisesReq.current.isLatest(b) && setPromises(l),
      () => promisesReq.current.isLatest(b) && setPromises([]),
    );
  }, [range.from, range.to]);

  useEffect(() => {
    fetchData();
  }, [fetchData]);

  // Latest fetch function for listeners registered once.
  const fetchRef = useRef(fetchData);
  fetchRef.current = fetchData;

  useEffect(() => {
    const onFocus = () => {
      setToday(startOfDay(new Date()));
      fetchRef.current();
    };
    window.addEventListener("focus", onFocus);
    const reqs = [rangeReq.current, promisesReq.current];
    return () => {
      window.removeEventListener("focus", onFocus);
      reqs.forEach((r) => r.invalidate());
      if (tickTimer.current !== null) window.clearTimeout(tickTimer.current);
    };
    // Registered once; the fetch is read from the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const nowSeconds = Date.now() / 1000;
  const reminders = useMemo(() => withPending(data?.reminders ?? [], pending, nowSeconds), [data, pending, nowSeconds]);
  const duePromises = useMemo(() => promises.filter((p) => p.due !== null && p.status === "open"), [promises]);
  const byDay = useMemo(
    () =>
      buckets<CalEvent, CalReminder, Fact>(data?.events ?? [], reminders, duePromises, {
        reminders: prefs.reminders,
        promises: prefs.promises,
        hidden: prefs.hidden,
      }),
    [data, reminders, duePromises, prefs.reminders, prefs.promises, prefs.hidden],
  );

  /** Ticks a reminder at once on screen, then in Reminders; its state is read back shortly after. */
  const tick = (r: CalReminder) => {
    if (!r.appleId) {
      setTickError(tickErrorText(r.title));
      return;
    }
    setTickError(null);
    const want = !r.completed;
    setPending((p) => new Map(p).set(r.id, want));
    setTicked((s) => new Set(s).add(r.id));
    bridge.invoke("set_reminder_completed", { appleId: r.appleId, completed: want }).then(
      () => {
        if (tickTimer.current !== null) window.clearTimeout(tickTimer.current);
        tickTimer.current = window.setTimeout(() => {
          tickTimer.current = null;
          fetchRef.current();
        }, TICK_REFETCH_MS);
      },
      (e: unknown) => {
        setPending((p) => {
          const next = new Map(p);
          next.delete(r.id);
          return next;
        });
        setTickError(errorText(e));
      },
    );
  };

  return { data, fetchData, nowSeconds, reminders, byDay, ticked, tickError, tick };
}
