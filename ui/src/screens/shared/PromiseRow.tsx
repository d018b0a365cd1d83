// One promise: tick, text with its quote or how it was closed, a meta line and its actions.
import { useState } from "react";
import { BellPlus, CalendarPlus, ListChecks } from "lucide-react";
import { bridge, type Fact } from "../../bridge";
import { SourceIcon, dateLabel } from "../display";
import { shownText } from "../../lib/text";
import { apps } from "../../lib/platform";
import { prefillFromTime, type DialogRequest } from "../dialogs";
import { dueDayLabel, errorText, firstName, isLinked, isOverdue, needsCheck, nudgeInstruction, updateInstruction } from "./promise";

export interface PromiseRowProps {
  promise: Fact;
  label?: string;
  onChange: () => void;
  /** Offered when the row may open the person page. */
  onOpenPerson?: (key: string) => void;
  openDialog: (request: DialogRequest) => void;
}

export function PromiseRow({ promise: p, label, onChange, onOpenPerson, openDialog }: PromiseRowProps) {
  const [adding, setAdding] = useState(false);
  const [addError, setAddError] = useState<string | null>(null);
  const now = Date.now() / 1000;
  const done = p.status === "done";
  const linked = isLinked(p.reminderId);
  const overdue = isOverdue(p, now);
  const first = firstName(p.personName);
  const who = p.personName || "them";

  const setStatus = (status: "open" | "done" | "dismissed") => {
    bridge.invoke("set_promise_status", { id: p.id, status }).then(onChange, () => {});
  };

  const addToReminders = () => {
    setAdding(true);
    setAddError(null);
    bridge.invoke("promise_to_reminder", { id: p.id }).then(
      () => {
        setAdding(false);
        onChange();
      },
      (e: unknown) => {
        setAdding(false);
        setAddError(errorText(e));
      },
    );
  };

  return (
    <li className={`sc-promise${done ? " done" : ""}`} data-promise-id={p.id}>
      <input
        type="checkbox"
        className="sc-tick"
        checked={done}
        title={done ? "Mark as open" : "Mark as done"}
        aria-label={done ? "Mark as open" : "Mark as done"}
        onChange={() => setStatus(done ? "open" : "done")}
      />
      <div className="sc-promise-body">
        <div className="sc-promise-text">
          <span>{shownText(p.text)}</span>
          {!done && p.quote && (
            <span className="sc-quote" title="The exact words this came from">
              {`“${p.quote}”`}
            </span>
          )}
          {done && p.resolvedBy === "auto" && (
            <>
              <span className="sc-tag" title="Quillet saw this in a later message and closed it for you">
                Done automatically
              </span>
              {p.resolvedQuote && <span className="sc-quote">{`“${p.resolvedQuote}”`}</span>}
            </>
          )}
          {done && p.resolvedBy === "reminders" && <span className="sc-tag">Ticked in Reminders</span>}
        </div>
        <div className="sc-meta">
          {label && <span>{label}</span>}
          {onOpenPerson && p.personName && p.personKey && (
            <button type="button" className="sc-link" onClick={() => onOpenPerson(p.personKey!)}>
              {p.personName}
            </button>
          )}
          {p.due !== null && <span className={overdue ? "sc-overdue" : undefined}>{`due ${dueDayLabel(p.due * 1000)}`}</span>}
          <span className="sc-when">
            <SourceIcon source={p.source} />
            {dateLabel(p.ts * 1000)}
          </span>
          {needsCheck(p) && (
            <span
              className="sc-tag warn"
              title="A request they accepted, or it wasn't clear who said it. Tick it or dismiss it — Quillet learns from both."
            >
              Check this
            </span>
          )}
          {linked && !done && (
            <span className="sc-tag" title="In Reminders → Quillet. Ticking it there closes it here.">
              <ListChecks size={12} aria-hidden="true" /> Reminders
            </span>
          )}
          {addError && <span className="sc-error">{addError}</span>}
        </div>
      </div>
      <div className="sc-actions">
        {!done && !linked && apps.reminders && (
          <button
            type="button"
            className="sc-icon"
            title="Add to Reminders (syncs to your iPhone)"
            aria-label="Add to Reminders (syncs to your iPhone)"
            disabled={adding}
            onClick={addToReminders}
          >
            <BellPlus size={15} aria-hidden="true" />
          </button>
        )}
        {!done && p.due !== null && (
          <button
            type="button"
            className="sc-icon"
            title="Add to Calendar"
            aria-label="Add to Calendar"
            onClick={() => openDialog({ kind: "calendar", prefill: prefillFromTime(p.due!, p.text, true) })}
          >
            <CalendarPlus size={15} aria-hidden="true" />
          </button>
        )}
        {!done && p.personKey && p.direction === "them" && (
          <button
            type="button"
            className="sc-button small"
            title={`Write to ${first} about it`}
            onClick={() =>
              openDialog({
                kind: "message",
                prefill: { personKey: p.personKey!, personName: who, instruction: nudgeInstruction(p.text) },
              })
            }
          >
            Nudge
          </button>
        )}
        {!done && p.personKey && p.direction === "me" && (
          <button
            type="button"
            className="sc-button small"
            title={`Write to ${first}: deliver it, or ask for more time`}
            onClick={() =>
              openDialog({
                kind: "message",
                prefill: { personKey: p.personKey!, personName: who, instruction: updateInstruction(p.text, overdue) },
              })
            }
          >
            {`Update ${first}`}
          </button>
        )}
        <button
          type="button"
          className="sc-icon"
          title="Not a real promise — hide it (Quillet learns from this)"
          aria-label="Not a real promise — hide it (Quillet learns from this)"
          onClick={() => setStatus("dismissed")}
        >
          ×
        </button>
      </div>
    </li>
  );
}
