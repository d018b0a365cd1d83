// Small pieces of the calendar screen: the tick ring, reminder rows and the detail panes.
import { Bell, Calendar, Check, Flag, ListChecks, Sparkles } from "lucide-react";
import type { CalEvent, CalReminder, Fact } from "../../bridge";
import { firstName, isLinked } from "../shared/promise";
import {
  agendaClock,
  eventColor,
  priorityMarks,
  promiseWhoLine,
  reminderDueLine,
  reminderListLine,
  shortDayMonth,
  whenLine,
} from "./rules";

export function TickRing({ reminder, onTick }: { reminder: CalReminder; onTick: (r: CalReminder) => void }) {
  const done = reminder.completed;
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={done}
      className={`sc-ring${done ? " done" : ""}`}
      aria-label={done ? `Mark “${reminder.title}” as not done` : `Mark “${reminder.title}” as done`}
      title={done ? "Mark as not done" : "Mark as done"}
      onClick={(e) => {
        e.stopPropagation();
        onTick(reminder);
      }}
      onDoubleClick={(e) => e.stopPropagation()}
    >
      {done && <Check size={10} aria-hidden="true" />}
    </button>
  );
}

/** A reminder in the agenda, the overdue list or the list without date. */
export function ReminderRow({
  reminder: r,
  overdue,
  onTick,
  onShow,
}: {
  reminder: CalReminder;
  overdue: boolean;
  onTick: (r: CalReminder) => void;
  onShow: (r: CalReminder) => void;
}) {
  let sub = r.list;
  if (overdue && r.due !== null) sub += ` · ${shortDayMonth(new Date(r.due * 1000))}`;
  else if (r.due !== null && !r.allDay) sub += ` · ${agendaClock(new Date(r.due * 1000))}`;
  const marks = priorityMarks(r.priority);
  return (
    <li className={`sc-rem-row${r.completed ? " done" : ""}`}>
      <TickRing reminder={r} onTick={onTick} />
      <button type="button" className="sc-row-main" onClick={() => onShow(r)}>
        <span className="sc-rem-title">
          {marks && <span className="sc-priority">{marks}</span>}
          {r.title}
          {r.flagged && (
            <span className="sc-flag" title="Flagged">
              <Flag size={11} aria-label="Flagged" />
            </span>
          )}
        </span>
        <span className="sc-muted">{sub}</span>
      </button>
    </li>
  );
}

export function EventDetail({
  event: e,
  onPrepare,
  onRemind,
}: {
  event: CalEvent;
  onPrepare: () => void;
  /** None where no reminder can be made. */
  onRemind?: () => void;
}) {
  return (
    <div className="sc-detail">
      <div className="sc-detail-bar" style={{ background: eventColor(e.color) }} />
      <h3>{e.title}</h3>
      <p>{whenLine(e)}</p>
      {e.location && <p>{e.location}</p>}
      <p className="sc-muted">
        <Calendar size={12} aria-hidden="true" /> {e.calendar}
      </p>
      {e.notes && <p className="sc-notes">{e.notes}</p>}
      <div className="sc-detail-actions">
        <button type="button" className="sc-button small" onClick={onPrepare}>
          <Sparkles size={13} aria-hidden="true" />
          Prepare with Quillet
        </button>
        {onRemind && (
          <button type="button" className="sc-button small" onClick={onRemind}>
            <Bell size={13} aria-hidden="true" />
            Remind me
          </button>
        )}
      </div>
    </div>
  );
}

export function ReminderDetail({
  reminder: r,
  onTick,
  onAsk,
}: {
  reminder: CalReminder;
  onTick: (r: CalReminder) => void;
  onAsk: () => void;
}) {
  return (
    <div className="sc-detail">
      <h3 className="sc-rem-title">
        <TickRing reminder={r} onTick={onTick} />
        {r.title}
      </h3>
      <p>{reminderDueLine(r)}</p>
      <p className="sc-muted">
        <ListChecks size={12} aria-hidden="true" /> {reminderListLine(r)}
      </p>
      {r.notes && <p className="sc-notes">{r.notes}</p>}
      <div className="sc-detail-actions">
        {r.appleId && (
          <button type="button" className="sc-button small" onClick={() => onTick(r)}>
            {r.completed ? "Mark as not done" : "Mark as done"}
          </button>
        )}
        <button type="button" className="sc-button small" onClick={onAsk}>
          <Sparkles size={13} aria-hidden="true" />
          Ask Quillet about this
        </button>
      </div>
      {!r.appleId && <p className="sc-muted">Tick this one off in Reminders; it updates here.</p>}
    </div>
  );
}

export function PromiseDetail({
  promise: p,
  onOpenPerson,
  onRemind,
}: {
  promise: Fact;
  onOpenPerson: () => void;
  /** None where no reminder can be made. */
  onRemind?: () => void;
}) {
  return (
    <div className="sc-detail">
      <h3>
        <Check size={14} aria-hidden="true" /> {p.text}
      </h3>
      <p>{promiseWhoLine(p)}</p>
      {p.quote && <p className="sc-quote">{`“${p.quote}”`}</p>}
      <div className="sc-detail-actions">
        {p.personKey && (
          <button type="button" className="sc-button small" onClick={onOpenPerson}>
            {`Open ${p.personName ? firstName(p.personName) : "person"}`}
          </button>
        )}
        {onRemind && !isLinked(p.reminderId) && (
          <button type="button" className="sc-button small" onClick={onRemind}>
            <Bell size={13} aria-hidden="true" />
            Remind me
          </button>
        )}
      </div>
    </div>
  );
}
