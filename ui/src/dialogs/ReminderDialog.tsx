import { BellPlus } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { bridge } from "../bridge";
import { DialogFrame } from "./DialogFrame";
import { failureText, REMINDER_ADDED, reminderDue, reminderInitial, type ReminderPrefill } from "./rules";

export function ReminderDialog({ prefill, onClose }: { prefill: ReminderPrefill; onClose: () => void }) {
  const id = useId();
  const titleRef = useRef<HTMLInputElement>(null);
  const [form, setForm] = useState(() => reminderInitial(prefill));
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [outcome, setOutcome] = useState("");
  const set = (change: Partial<typeof form>) => setForm((f) => ({ ...f, ...change }));

  useEffect(() => {
    if (!done) return;
    const t = setTimeout(onClose, 1400);
    return () => clearTimeout(t);
  }, [done, onClose]);

  const add = async () => {
    setBusy(true);
    setOutcome("");
    try {
      await bridge.invoke("add_reminder", {
        reminder: { title: form.title, due: reminderDue(form.date, form.time), notes: form.notes === "" ? null : form.notes },
      });
      setOutcome(REMINDER_ADDED);
      setDone(true);
    } catch (e) {
      setOutcome(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      title="Add to Reminders"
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
          <button type="button" className="btn primary" disabled={form.title.trim() === "" || busy || done} onClick={add}>
            <BellPlus size={14} aria-hidden="true" />
            {busy ? "Adding…" : "Add"}
          </button>
        </>
      }
    >
      <label className="field" htmlFor={`${id}-title`}>
        <span>To-do</span>
        <input id={`${id}-title`} ref={titleRef} value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </label>
      <div className="field-row">
        <label className="field" htmlFor={`${id}-date`}>
          <span>Date (optional)</span>
          <input id={`${id}-date`} type="date" value={form.date} onChange={(e) => set({ date: e.target.value })} />
        </label>
        {form.date !== "" && (
          <label className="field" htmlFor={`${id}-time`}>
            <span>Time</span>
            <input id={`${id}-time`} type="time" value={form.time} onChange={(e) => set({ time: e.target.value })} />
          </label>
        )}
      </div>
      <label className="field" htmlFor={`${id}-notes`}>
        <span>Notes</span>
        <textarea id={`${id}-notes`} rows={2} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
      </label>
    </DialogFrame>
  );
}
