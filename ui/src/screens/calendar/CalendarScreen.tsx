// The calendar: Calendar events and Reminders read on this Mac in a month or week grid, open
// promises with a due date laid over them, and a rail with the day, a detail and the lists. Where
// it stands and what it shows are hooks beside it; the toolbar, grid and rail are parts beside it.
import { useMemo, useState } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { useHost } from "../host";
import { ScreenDialog, type DialogRequest } from "../dialogs";
import { CalendarGrid } from "./CalendarGrid";
import { CalendarToolbar, ReadErrors } from "./CalendarToolbar";
import { DayRail } from "./DayRail";
import { useCalendarData } from "./useCalendarData";
import { useCalendarKeys, useCalendarNav } from "./useCalendarNav";
import {
  calendarList,
  dayKey,
  fetchRange,
  hhmm,
  newEventStart,
  overdueReminders,
  shownDays,
  undatedReminders,
  type Mode,
} from "./rules";

export function CalendarScreen() {
  const host = useHost();
  const prefs = host.calendarPrefs;
  const mode: Mode = prefs.mode === "week" ? "week" : "month";
  const nav = useCalendarNav(mode, host);
  const { today, cursor, selected, selection, setSelection } = nav;
  const [dialog, setDialog] = useState<DialogRequest | null>(null);

  const days = useMemo(() => shownDays(cursor, mode), [cursor, mode]);
  const range = useMemo(() => fetchRange(days), [days]);
  const { data, fetchData, nowSeconds, reminders, byDay, ticked, tickError, tick } = useCalendarData(range, prefs, nav.setToday);

  useCalendarKeys(nav.step, nav.goToday, dialog !== null, selection, setSelection);

  const newEvent = (day: Date) => {
    const start = newEventStart(day, new Date());
    setDialog({ kind: "calendar", prefill: { title: "", date: dayKey(start), time: hhmm(start), allDay: false } });
  };

  const closeDialog = () => {
    const kind = dialog?.kind;
    setDialog(null);
    if (kind === "calendar" || kind === "reminder") fetchData();
  };

  // A layer turned off is not read as far as the user is concerned: its error goes with it.
  const shown = data && { ...data, remindersError: prefs.reminders ? data.remindersError : null };
  const readErrors = shown && (shown.calendarError || shown.remindersError) ? shown : null;

  const selectedReminder = selection?.kind === "reminder" ? reminders.find((r) => r.id === selection.id) : undefined;

  const body = (
    <div className="sc-cal-body">
      <CalendarGrid
        days={days}
        mode={mode}
        today={today}
        cursor={cursor}
        selected={selected}
        byDay={byDay}
        nowSeconds={nowSeconds}
        showItem={nav.showItem}
        newEvent={newEvent}
        tick={tick}
      />
      <DayRail
        host={host}
        data={data}
        today={today}
        selected={selected}
        selection={selection}
        setSelection={setSelection}
        selectedReminder={selectedReminder}
        selectedItems={byDay.get(dayKey(selected)) ?? []}
        overdue={prefs.reminders ? overdueReminders(reminders, ticked, today) : []}
        undated={prefs.reminders ? undatedReminders(reminders, ticked) : []}
        calendars={calendarList(data?.events ?? [])}
        tickError={tickError}
        tick={tick}
        newEvent={newEvent}
        setDialog={setDialog}
      />
    </div>
  );

  return (
    <Tabs.Root value={mode} onValueChange={(v) => nav.setMode(v as Mode)} className={`sc-screen sc-calendar ${mode}`}>
      <CalendarToolbar
        host={host}
        mode={mode}
        cursor={cursor}
        step={nav.step}
        goToday={nav.goToday}
        newEvent={() => newEvent(selected)}
        newReminder={() => setDialog({ kind: "reminder", prefill: { title: "", due: dayKey(selected), notes: null } })}
      />

      {readErrors && <ReadErrors data={readErrors} retry={fetchData} />}

      {(["month", "week"] as const).map((m) => (
        <Tabs.Content key={m} value={m} tabIndex={-1}>
          {m === mode && body}
        </Tabs.Content>
      ))}
      <ScreenDialog request={dialog} onClose={closeDialog} />
    </Tabs.Root>
  );
}
