// The calendar's month or week grid: the weekday heads, a cell per day with as many chips as it
// has room for, and the chips themselves (an event, a reminder with its tick ring, a promise).
import type { CSSProperties } from "react";
import { isSameDay, isSameMonth, isWeekend } from "date-fns";
import { Check } from "lucide-react";
import type { CalReminder } from "../../bridge";
import { shownText } from "../../lib/text";
import { TickRing } from "./parts";
import { cellLabel, cellLimit, clock, dayKey, eventColor, eventTooltip, longDate, promiseChipText, reminderLate, title as gridTitle, WEEKDAYS, type Mode } from "./rules";
import type { Item } from "./useCalendarData";
import type { Selection } from "./useCalendarNav";

interface GridProps {
  days: Date[];
  mode: Mode;
  today: Date;
  cursor: Date;
  selected: Date;
  byDay: Map<string, Item[]>;
  nowSeconds: number;
  /** A press on a day: selects it, or with an item opens the item's detail. */
  showItem(day: Date, selection: Selection): void;
  newEvent(day: Date): void;
  tick(reminder: CalReminder): void;
}

export function CalendarGrid({ days, mode, today, cursor, selected, byDay, nowSeconds, showItem, newEvent, tick }: GridProps) {
  return (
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
                onClick={() => showItem(d, null)}
                onDoubleClick={() => newEvent(d)}
              >
                {mode === "month" && (
                  <button
                    type="button"
                    className="sc-cell-day"
                    aria-label={longDate(d)}
                    onClick={(ev) => {
                      ev.stopPropagation();
                      showItem(d, null);
                    }}
                  >
                    {cellLabel(d)}
                  </button>
                )}
                <div className="sc-cell-items">
                  {shown.map((item, i) => (
                    <Chip key={itemKey(item, i)} item={item} day={d} mode={mode} nowSeconds={nowSeconds} showItem={showItem} tick={tick} />
                  ))}
                  {more > 0 && <span className="sc-more">{`+${more} more`}</span>}
                </div>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}

/** An item's key among its day's items; an event spanning days is keyed by its place as well. */
export function itemKey(item: Item, i: number): string {
  if (item.kind === "event") return `e${item.event.id}-${i}`;
  if (item.kind === "reminder") return `r${item.reminder.id}`;
  return `p${item.promise.id}`;
}

/** A chip's title, each word kept whole: lines break only between words, and a word wider than
 *  its column ends in "…" (the chip's tooltip and the detail hold the whole title). */
function Words({ text }: { text: string }) {
  return (
    <>
      {text.split(/(\s+)/u).map((part, i) =>
        i % 2 === 1 || part === "" ? (
          part
        ) : (
          <span key={i} className="sc-word">
            {part}
          </span>
        ),
      )}
    </>
  );
}

interface ChipProps {
  item: Item;
  day: Date;
  mode: Mode;
  nowSeconds: number;
  showItem(day: Date, selection: Selection): void;
  tick(reminder: CalReminder): void;
}

function Chip({ item, day, mode, nowSeconds, showItem, tick }: ChipProps) {
  if (item.kind === "event") {
    const e = item.event;
    const color = eventColor(e.color);
    const past = (e.end ?? e.start) < nowSeconds;
    return (
      <button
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
        {/* The title comes first; in a month cell the start time follows on the same line only
            when the cell has room for it, and otherwise wraps out of sight rather than cut the
            title. A week's column shows both whole. */}
        <span className="sc-chip-line">
          <span className="sc-chip-text sc-chip-title">
            <Words
              text={`${item.allDay && !item.first ? "↳ " : ""}${shownText(e.title)}${mode === "week" && e.location ? ` · ${shownText(e.location)}` : ""}`}
            />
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
      <div className={`sc-chip-rem${r.completed ? " done" : ""}${late ? " late" : ""}`}>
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
          <Words text={shownText(r.title)} />
        </button>
      </div>
    );
  }
  const p = item.promise;
  return (
    <button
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
      <span className="sc-chip-text sc-chip-title">
        <Words text={shownText(promiseChipText(p))} />
      </span>
    </button>
  );
}
