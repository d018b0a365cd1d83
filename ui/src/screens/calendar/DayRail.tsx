// The calendar's rail: a failed tick, the open item's detail, the selected day's agenda, overdue
// and undated reminders, and the calendars that can be hidden.
import { useEffect, useRef } from "react";
import { isSameDay } from "date-fns";
import { Check, Plus } from "lucide-react";
import type { CalendarRange, CalReminder } from "../../bridge";
import { apps, here } from "../../lib/platform";
import type { DialogRequest } from "../dialogs";
import type { ScreenHost } from "../host";
import { EventDetail, PromiseDetail, ReminderDetail, ReminderRow } from "./parts";
import { agendaClock, dayKeyOfSeconds, eventColor, longDate, prepareQuestion, reminderQuestion, remindMeDue } from "./rules";
import { itemKey } from "./CalendarGrid";
import type { Item } from "./useCalendarData";
import type { Selection } from "./useCalendarNav";

interface RailProps {
  host: ScreenHost;
  data: CalendarRange | null;
  today: Date;
  selected: Date;
  selection: Selection;
  setSelection(selection: Selection): void;
  /** The reminder whose detail is open, as the screen shows it now. */
  selectedReminder: CalReminder | undefined;
  selectedItems: Item[];
  overdue: CalReminder[];
  undated: CalReminder[];
  calendars: { name: string; color: string }[];
  tickError: string | null;
  tick(reminder: CalReminder): void;
  newEvent(day: Date): void;
  setDialog(request: DialogRequest): void;
}

export function DayRail(p: RailProps) {
  const { host, data, today, selected, selection, setSelection, selectedReminder, selectedItems, overdue, undated, calendars, tick } = p;
  const prefs = host.calendarPrefs;
  const detail = useRef<HTMLDivElement>(null);
  // Beside a grid too narrow for a rail the detail sits below the grid, out of sight in a window
  // of the default size: a newly opened detail is brought into view (a visible one stays put).
  useEffect(() => {
    if (selection) detail.current?.scrollIntoView({ block: "nearest" });
  }, [selection]);
  return (
    <aside className="sc-rail" aria-label="Day">
      {p.tickError && (
        <p className="sc-error" role="alert">
          {p.tickError}
        </p>
      )}
      {selection && (
        <div className="sc-rail-detail" ref={detail}>
          <button type="button" className="sc-link sc-close" onClick={() => setSelection(null)}>
            Close
          </button>
          {selection.kind === "event" && (
            <EventDetail
              event={selection.event}
              onPrepare={() => host.ask(prepareQuestion(selection.event))}
              onRemind={
                apps.reminders
                  ? () =>
                p.setDialog({
                  kind: "reminder",
                  prefill: {
                    title: selection.event.title,
                    due: remindMeDue(selection.event.start),
                    notes: selection.event.location,
                  },
                })
                  : undefined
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
              onRemind={
                apps.reminders
                  ? () =>
                p.setDialog({
                  kind: "reminder",
                  prefill: {
                    title: selection.promise.text,
                    due: selection.promise.due !== null ? dayKeyOfSeconds(selection.promise.due) : null,
                    notes: selection.promise.quote,
                  },
                })
                  : undefined
              }
            />
          )}
        </div>
      )}
      <section className="sc-rail-day">
        <div className="sc-row">
          <h3>{isSameDay(selected, today) ? `Today · ${longDate(selected)}` : longDate(selected)}</h3>
          <button type="button" className="sc-icon" title="New event on this day" aria-label="New event on this day" onClick={() => p.newEvent(selected)}>
            <Plus size={14} aria-hidden="true" />
          </button>
        </div>
        {data === null ? (
          <p className="sc-muted">Loading…</p>
        ) : selectedItems.length === 0 ? (
          <p className="sc-muted">Nothing on this day.</p>
        ) : (
          <ul className="sc-plain sc-agenda">
            {selectedItems.map((item, i) => (
              <AgendaRow key={itemKey(item, i)} item={item} setSelection={setSelection} tick={tick} />
            ))}
          </ul>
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
  );
}

/** One item of the selected day's agenda; a press opens its detail. */
function AgendaRow({ item, setSelection, tick }: { item: Item; setSelection(selection: Selection): void; tick(reminder: CalReminder): void }) {
  if (item.kind === "event") {
    const e = item.event;
    const when = item.allDay
      ? "All day"
      : e.end !== null
        ? `${agendaClock(new Date(e.start * 1000))} – ${agendaClock(new Date(e.end * 1000))}`
        : agendaClock(new Date(e.start * 1000));
    return (
      <li>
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
      <ReminderRow reminder={item.reminder} overdue={false} onTick={tick} onShow={(r) => setSelection({ kind: "reminder", id: r.id })} />
    );
  }
  const p = item.promise;
  return (
    <li>
      <button type="button" className="sc-row-main" onClick={() => setSelection({ kind: "promise", promise: p })}>
        <Check size={12} aria-hidden="true" />
        <span className="sc-agenda-when">{`Promise${p.personName ? ` · ${p.personName}` : ""}`}</span>
        <span>{p.text}</span>
      </button>
    </li>
  );
}
