import { CalendarPlus } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { bridge } from "../bridge";
import { DialogFrame } from "./DialogFrame";
import { calendarInitial, calendarOutcome, eventFileOutcome, eventTimes, failureText, LENGTHS, type CalendarPrefill } from "./rules";
import { platform } from "../lib/platform";

export function CalendarDialog({ prefill, onClose }: { prefill: CalendarPrefill; onClose: () => void }) {
  const id = useId();
  const titleRef = useRef<HTMLInputElement>(null);
  const [form, setForm] = useState(() => calendarInitial(prefill, []));
  const [calendars, setCalendars] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  // An outcome the user has to act on keeps the dialog open.
  const [stay, setStay] = useState(false);
  const [outcome, setOutcome] = useState("");
  const set = (change: Partial<typeof form>) => setForm((f) => ({ ...f, ...change }));

  useEffect(() => {
    let live = true;
    bridge.invoke("calendars_list", {}).then(
      (names) => {
        if (!live) return;
        setCalendars(names);
        setForm((f) => ({ ...f, calendar: names[0] ?? "" }));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!done || stay) return;
    const t = setTimeout(onClose, 1400);
    return () => clearTimeout(t);
  }, [done, stay, onClose]);

  const add = async () => {
    setBusy(true);
    setOutcome("");
    const { start, end } = eventTimes(form.date, form.time, form.allDay, form.length);
    try {
      const added = await bridge.invoke("add_event", {
        event: {
          title: form.title,
          start,
          end,
          allDay: form.allDay,
          notes: form.notes === "" ? null : form.notes,
          calendar: form.calendar === "" ? null : form.calendar,
        },
      });
      // Off the Mac the file goes to whatever opens it, which may be nothing: the outcome names
      // the file and stays until the user closes the dialog.
      const handedOn = added.via === "file" && platform !== "mac" && typeof added.file === "string";
      setOutcome(handedOn ? eventFileOutcome(added.file!) : calendarOutcome(added));
      setStay(handedOn);
      setDone(true);
    } catch (e) {
      setOutcome(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const disabled = form.title.trim() === "" || form.date === "" || busy || done;
  return (
    <DialogFrame
      title="Add to Calendar"
      onClose={onClose}
      initialFocus={() => titleRef.current}
      footer={
        <>
          <span className="dialog-outcome" role="status">
            {outcome}
          </span>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn primary" disabled={disabled} onClick={add}>
            <CalendarPlus size={14} aria-hidden="true" />
            {busy ? "Adding…" : "Add"}
          </button>
        </>
      }
    >
      <label className="field" htmlFor={`${id}-title`}>
        <span>Title</span>
        <input id={`${id}-title`} ref={titleRef} value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </label>
      <label className="field" htmlFor={`${id}-date`}>
        <span>Date</span>
        <input id={`${id}-date`} type="date" value={form.date} onChange={(e) => set({ date: e.target.value })} />
      </label>
      {!form.allDay && (
        <div className="field-row">
          <label className="field" htmlFor={`${id}-time`}>
            <span>Time</span>
            <input id={`${id}-time`} type="time" value={form.time} onChange={(e) => set({ time: e.target.value })} />
          </label>
          <label className="field" htmlFor={`${id}-len`}>
            <span>Length</span>
            <select id={`${id}-len`} value={form.length} onChange={(e) => set({ length: Number(e.target.value) })}>
              {LENGTHS.some((l) => l.minutes === form.length) ? null : <option value={form.length}>{`${form.length} min`}</option>}
              {LENGTHS.map((l) => (
                <option key={l.minutes} value={l.minutes}>
                  {l.label}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      <label className="check">
        <input type="checkbox" checked={form.allDay} onChange={(e) => set({ allDay: e.target.checked })} />
        <span>All day</span>
      </label>
      {calendars.length > 1 && (
        <label className="field" htmlFor={`${id}-cal`}>
          <span>Calendar</span>
          <select id={`${id}-cal`} value={form.calendar} onChange={(e) => set({ calendar: e.target.value })}>
            {calendars.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className="field" htmlFor={`${id}-notes`}>
        <span>Notes</span>
        <textarea id={`${id}-notes`} rows={2} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
      </label>
    </DialogFrame>
  );
}
