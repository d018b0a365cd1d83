// The calendar: Calendar events and Reminders read on this Mac in a month or week grid, open
// promises with a due date laid over them, and a rail with the day, a detail and the lists.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { isSameDay, isSameMonth, isWeekend, startOfDay } from "date-fns";
import { Check, ChevronLeft, ChevronRight, ListChecks, Maximize2, PanelLeft, Plus } from "lucide-react";
import { bridge, type CalEvent, type CalendarRange, type CalReminder, type Fact } from "../../bridge";
import { useHost } from "../host";
import { ScreenDialog, type DialogRequest } from "../dialogs";
import { latest } from "../shared/latest";
import { errorText } from "../shared/promise";
import { shownText } from "../../lib/text";
import { EventDetail, PromiseDetail, ReminderDetail, ReminderRow, TickRing } from "./parts";
import {
  agendaClock,
  buckets,
  calendarList,
  cellLabel,
  cellLimit,
  clock,
  dayKey,
  dayKeyOfSeconds,
  eventColor,
  eventTooltip,
  fetchRange,
  hhmm,
  keyAction,
  longDate,
  move,
  newEventStart,
  overdueReminders,
  prepareQuestion,
  promiseChipText,
  reminderLate,
  reminderQuestion,
  remindMeDue,
  settlePending,
  shownDays,
  tickError as tickErrorText,
  title as gridTitle,
  undatedReminders,
  WEEKDAYS,
  withPending,
  type DayItem,
  type Mode,
} from "./rules";
import { here, shortcut } from "../../lib/platform";

export const TICK_REFETCH_MS = 800;

type Item = DayItem<CalEvent, CalReminder, Fact>;
type Selection = { kind: "event"; event: CalEvent } | { kind: "reminder"; id: string } | { kind: "promise"; promise: Fact } | null;

const FULL_DISK = /full disk access/i;

export function CalendarScreen() {
  const host = useHost();
  const prefs = host.calendarPrefs;
  const mode: Mode = prefs.mode === "week" ? "week" : "month";
  const [today, setToday] = useState(() => startOfDay(new Date()));
  const [cursor, setCursor] = useState(() => startOfDay(new Date()));
  const [selected, setSelected] = useState(() => startOfDay(new Date()));
  const [selection, setSelection] = useState<Selection>(null);
  const [data, setData] = useState<CalendarRange | null>(null);
  const [promises, setPromises] = useState<Fact[]>([]);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [pending, setPending] = useState<Map<string, boolean>>(() => new Map());
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());
  const [tickError, setTickError] = useState<string | null>(null);
  const rangeReq = useRef(latest());
  const promisesReq = useRef(latest());
  const tickTimer = useRef<number | null>(null);

  const days = useMemo(() => shownDays(cursor, mode), [cursor, mode]);
  const range = useMemo(() => fetchRange(days), [days]);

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

  // ---- navigation -----------------------------------------------------------------------------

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

  const dialogOpen = dialog !== null;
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
  }, []);

  // ---- actions --------------------------------------------------------------------------------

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

  const newEvent = (day: Date) => {
    const start = newEventStart(day, new Date());
    setDialog({ kind: "calendar", prefill: { title: "", date: dayKey(start), time: hhmm(start), allDay: false } });
  };

  const closeDialog = () => {
    const kind = dialog?.kind;
    setDialog(null);
    if (kind === "calendar" || kind === "reminder") fetchData();
  };

  const showItem = (d: Date, sel: Selection) => {
    selectDay(d);
    setSelection(sel);
  };

  // ---- drawing --------------------------------------------------------------------------------

  const selectedReminder = selection?.kind === "reminder" ? reminders.find((r) => r.id === selection.id) : undefined;
  const calendars = calendarList(data?.events ?? []);
  const overdue = prefs.reminders ? overdueReminders(reminders, ticked, today) : [];
  const undated = prefs.reminders ? undatedReminders(reminders, ticked) : [];
  const selectedItems = byDay.get(dayKey(selected)) ?? [];
  const errors = data ? [data.calendarError, data.remindersError] : [];
  const fullDisk = errors.some((t) => t && FULL_DISK.test(t));

  const chip = (item: Item, day: Date, i: number) => {
    if (item.kind === "event") {
      const e = item.event;
      const color = eventColor(e.color);
      const past = (e.end ?? e.start) < nowSeconds;
      return (
        <button
          key={`e${e.id}-${i}`}
          type="button"
          className={`sc-chip-ev${item.allDay ? " bar" : ""}${past ? " past" : ""}`}
          style={item.allDay ? ({ "--ev": color } as CSSProperties) : undefined}
          title={eventTooltip(e)}
          onClick={(ev) => {
            ev.stopPropagation();
            showItem(day, { kind: "event", event: e });
          }}
          onDoubleClick={(ev) => ev.stopPropagation()}
        >
          {!item.allDay && <span className="sc-dot" style={{ background: color }} />}
          {/* The title comes first; the start time follows on the same line only when the cell
              has room for it, and otherwise wraps out of sight rather than cut the title. */}
          <span className="sc-chip-line">
            <span className="sc-chip-text sc-chip-title">
              {item.allDay && !item.first ? "↳ " : ""}
              {shownText(e.title)}
              {mode === "week" && e.location ? ` · ${shownText(e.location)}` : ""}
            </span>
            {!item.allDay && <span className="sc-chip-time">{clock(new Date(e.start * 1000))}</span>}
          </span>
        </button>
      );
    }
    if (item.kind === "reminder") {
      const r = item.reminder;
      const late = !r.completed && reminderLate(r, nowSeconds);
      return (
        <div key={`r${r.id}`} className={`sc-chip-rem${r.completed ? " done" : ""}${late ? " late" : ""}`}>
          <TickRing reminder={r} onTick={tick} />
          <button
            type="button"
            className="sc-chip-text sc-chip-title"
            title={`${r.title} · ${r.list}`}
            onClick={(ev) => {
              ev.stopPropagation();
              showItem(day, { kind: "reminder", id: r.id });
            }}
            onDoubleClick={(ev) => ev.stopPropagation()}
          >
            {shownText(r.title)}
          </button>
        </div>
      );
    }
    const p = item.promise;
    return (
      <button
        key={`p${p.id}`}
        type="button"
        className="sc-chip-prom"
        title={promiseChipText(p)}
        onClick={(ev) => {
          ev.stopPropagation();
          showItem(day, { kind: "promise", promise: p });
        }}
        onDoubleClick={(ev) => ev.stopPropagation()}
      >
        <Check size={11} aria-hidden="true" />
        <span className="sc-chip-text sc-chip-title">{shownText(promiseChipText(p))}</span>
      </button>
    );
  };

  const agendaRow = (item: Item, i: number) => {
    if (item.kind === "event") {
      const e = item.event;
      const when = item.allDay
        ? "All day"
        : e.end !== null
          ? `${agendaClock(new Date(e.start * 1000))} – ${agendaClock(new Date(e.end * 1000))}`
          : agendaClock(new Date(e.start * 1000));
      return (
        <li key={`e${e.id}-${i}`}>
          <button type="button" className="sc-row-main" onClick={() => setSelection({ kind: "event", event: e })}>
            <span className="sc-dot" style={{ background: eventColor(e.color) }} />
            <span className="sc-agenda-when">{when}</span>
            <span>{e.title}</span>
          </button>
        </li>
      );
    }
    if (item.kind === "reminder") {
      return (
        <ReminderRow
          key={`r${item.reminder.id}`}
          reminder={item.reminder}
          overdue={false}
          onTick={tick}
          onShow={(r) => setSelection({ kind: "reminder", id: r.id })}
        />
      );
    }
    const p = item.promise;
    return (
      <li key={`p${p.id}`}>
        <button type="button" className="sc-row-main" onClick={() => setSelection({ kind: "promise", promise: p })}>
          <Check size={12} aria-hidden="true" />
          <span className="sc-agenda-when">{`Promise${p.personName ? ` · ${p.personName}` : ""}`}</span>
          <span>{p.text}</span>
        </button>
      </li>
    );
  };

  const body = (
      <div className="sc-cal-body">
        <div className="sc-grid" role="grid" aria-label={gridTitle(cursor, mode)}>
          <div className="sc-grid-heads" role="row">
            {WEEKDAYS.map((w, i) => (
              <div key={w} role="columnheader" className="sc-grid-head">
                {w}
                {mode === "week" && (
                  <span className={isSameDay(days[i], today) ? "sc-today-mark" : undefined}>{` ${days[i].getDate()}`}</span>
                )}
              </div>
            ))}
          </div>
          {Array.from({ length: days.length / 7 }, (_, w) => (
            <div key={w} role="row" className="sc-grid-row">
              {days.slice(w * 7, w * 7 + 7).map((d) => {
                const key = dayKey(d);
                const items = byDay.get(key) ?? [];
                const { shown, more } = cellLimit(items, mode);
                const cls = [
                  "sc-cell",
                  isSameDay(d, today) ? "today" : "",
                  isSameDay(d, selected) ? "selected" : "",
                  mode === "month" && !isSameMonth(d, cursor) ? "outside" : "",
                  isWeekend(d) ? "weekend" : "",
                ]
                  .filter(Boolean)
                  .join(" ");
                return (
                  <div
                    key={key}
                    role="gridcell"
                    aria-selected={isSameDay(d, selected)}
                    className={cls}
                    data-day={key}
                    onClick={() => {
                      selectDay(d);
                      setSelection(null);
                    }}
                    onDoubleClick={() => newEvent(d)}
                  >
                    {mode === "month" && (
                      <button
                        type="button"
                        className="sc-cell-day"
                        aria-label={longDate(d)}
                        onClick={(ev) => {
                          ev.stopPropagation();
                          selectDay(d);
                          setSelection(null);
                        }}
                      >
                        {cellLabel(d)}
                      </button>
                    )}
                    <div className="sc-cell-items">
                      {shown.map((item, i) => chip(item, d, i))}
                      {more > 0 && <span className="sc-more">{`+${more} more`}</span>}
                    </div>
                  </div>
                );
              })}
            </div>
          ))}
        </div>

        <aside className="sc-rail" aria-label="Day">
          {tickError && (
            <p className="sc-error" role="alert">
              {tickError}
            </p>
          )}
          {selection && (
            <div className="sc-rail-detail">
              <button type="button" className="sc-link sc-close" onClick={() => setSelection(null)}>
                Close
              </button>
              {selection.kind === "event" && (
                <EventDetail
                  event={selection.event}
                  onPrepare={() => host.ask(prepareQuestion(selection.event))}
                  onRemind={() =>
                    setDialog({
                      kind: "reminder",
                      prefill: {
                        title: selection.event.title,
                        due: remindMeDue(selection.event.start),
                        notes: selection.event.location,
                      },
                    })
                  }
                />
              )}
              {selection.kind === "reminder" && selectedReminder && (
                <ReminderDetail reminder={selectedReminder} onTick={tick} onAsk={() => host.ask(reminderQuestion(selectedReminder.title))} />
              )}
              {selection.kind === "promise" && (
                <PromiseDetail
                  promise={selection.promise}
                  onOpenPerson={() => selection.promise.personKey && host.navigate({ kind: "person", key: selection.promise.personKey })}
                  onRemind={() =>
                    setDialog({
                      kind: "reminder",
                      prefill: {
                        title: selection.promise.text,
                        due: selection.promise.due !== null ? dayKeyOfSeconds(selection.promise.due) : null,
                        notes: selection.promise.quote,
                      },
                    })
                  }
                />
              )}
            </div>
          )}
          <section className="sc-rail-day">
            <div className="sc-row">
              <h3>{isSameDay(selected, today) ? `Today · ${longDate(selected)}` : longDate(selected)}</h3>
              <button type="button" className="sc-icon" title="New event on this day" aria-label="New event on this day" onClick={() => newEvent(selected)}>
                <Plus size={14} aria-hidden="true" />
              </button>
            </div>
            {data === null ? (
              <p className="sc-muted">Loading…</p>
            ) : selectedItems.length === 0 ? (
              <p className="sc-muted">Nothing on this day.</p>
            ) : (
              <ul className="sc-plain sc-agenda">{selectedItems.map(agendaRow)}</ul>
            )}
          </section>
          {overdue.length > 0 && (
            <section>
              <h3>{`Overdue · ${overdue.length}`}</h3>
              <ul className="sc-plain">
                {overdue.slice(0, 8).map((r) => (
                  <ReminderRow key={r.id} reminder={r} overdue onTick={tick} onShow={(x) => setSelection({ kind: "reminder", id: x.id })} />
                ))}
              </ul>
            </section>
          )}
          {undated.length > 0 && (
            <section>
              <h3>{`No date · ${undated.length}`}</h3>
              <ul className="sc-plain">
                {undated.slice(0, 12).map((r) => (
                  <ReminderRow key={r.id} reminder={r} overdue={false} onTick={tick} onShow={(x) => setSelection({ kind: "reminder", id: x.id })} />
                ))}
              </ul>
            </section>
          )}
          {calendars.length > 0 && (
            <section>
              <h3>Calendars</h3>
              <ul className="sc-plain">
                {calendars.map((c) => (
                  <li key={c.name}>
                    <label className="sc-check">
                      <input
                        type="checkbox"
                        style={{ accentColor: c.color }}
                        checked={!prefs.hidden.includes(c.name)}
                        onChange={(e) =>
                          host.setCalendarPrefs((cur) => ({
                            hidden: e.target.checked ? cur.hidden.filter((h) => h !== c.name) : [...cur.hidden, c.name],
                          }))
                        }
                      />
                      {c.name}
                    </label>
                  </li>
                ))}
              </ul>
            </section>
          )}
          <p className="sc-muted sc-footer">{here("Read from Calendar and Reminders on this Mac. Double-click a day to add an event.")}</p>
        </aside>
      </div>
  );

  const modeWord = mode === "month" ? "month" : "week";

  return (
    <Tabs.Root value={mode} onValueChange={(v) => setMode(v as Mode)} className={`sc-screen sc-calendar ${mode}`}>
      <div className="sc-cal-toolbar">
        <button type="button" className="sc-icon" title={`Previous ${modeWord} (←)`} aria-label={`Previous ${modeWord} (←)`} onClick={() => step(-1)}>
          <ChevronLeft size={16} aria-hidden="true" />
        </button>
        <button type="button" className="sc-button small" title="Today (T)" onClick={goToday}>
          Today
        </button>
        <button type="button" className="sc-icon" title={`Next ${modeWord} (→)`} aria-label={`Next ${modeWord} (→)`} onClick={() => step(1)}>
          <ChevronRight size={16} aria-hidden="true" />
        </button>
        <h2 className="sc-cal-title">{gridTitle(cursor, mode)}</h2>
        <Tabs.List className="sc-tabs" aria-label="Calendar view">
          <Tabs.Trigger value="month">Month</Tabs.Trigger>
          <Tabs.Trigger value="week">Week</Tabs.Trigger>
        </Tabs.List>
        <button
          type="button"
          className="sc-toggle"
          aria-pressed={prefs.reminders}
          onClick={() => host.setCalendarPrefs((c) => ({ reminders: !c.reminders }))}
        >
          <ListChecks size={14} aria-hidden="true" />
          Reminders
        </button>
        <button
          type="button"
          className="sc-toggle"
          aria-pressed={prefs.promises}
          onClick={() => host.setCalendarPrefs((c) => ({ promises: !c.promises }))}
        >
          <Check size={14} aria-hidden="true" />
          Promises
        </button>
        <button type="button" className="sc-button small" onClick={() => newEvent(selected)}>
          <Plus size={14} aria-hidden="true" />
          Event
        </button>
        <button
          type="button"
          className="sc-button small"
          onClick={() => setDialog({ kind: "reminder", prefill: { title: "", due: dayKey(selected), notes: null } })}
        >
          <Plus size={14} aria-hidden="true" />
          Reminder
        </button>
        <button
          type="button"
          className="sc-icon"
          title={`${host.sidebarShown ? "Full screen" : "Show sidebar"} (${shortcut("\\")})`}
          aria-label={`${host.sidebarShown ? "Full screen" : "Show sidebar"} (${shortcut("\\")})`}
          onClick={host.toggleSidebar}
        >
          {host.sidebarShown ? <Maximize2 size={15} aria-hidden="true" /> : <PanelLeft size={15} aria-hidden="true" />}
        </button>
      </div>

      {data && (data.calendarError || data.remindersError) && (
        <div className="sc-notice sc-read-error" role="alert">
          {data.calendarError && (
            <p>
              <strong>Calendar</strong>: {data.calendarError}
            </p>
          )}
          {data.remindersError && (
            <p>
              <strong>Reminders</strong>: {data.remindersError}
            </p>
          )}
          <p>
            {fullDisk && (
              <button type="button" className="sc-link" onClick={() => bridge.invoke("open_full_disk_access").catch(() => {})}>
                Open Full Disk Access settings
              </button>
            )}{" "}
            <button type="button" className="sc-link" onClick={fetchData}>
              Retry
            </button>
          </p>
        </div>
      )}

      {(["month", "week"] as const).map((m) => (
        <Tabs.Content key={m} value={m} tabIndex={-1}>
          {m === mode && body}
        </Tabs.Content>
      ))}
      <ScreenDialog request={dialog} onClose={closeDialog} />
    </Tabs.Root>
  );
}
