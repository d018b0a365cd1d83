// The calendar's toolbar (steps, Today, the title, Month and Week, the layers shown, new event and
// reminder, the sidebar) and the notice of a failed read of Calendar or Reminders.
import * as Tabs from "@radix-ui/react-tabs";
import { Check, ChevronLeft, ChevronRight, ListChecks, Maximize2, PanelLeft, Plus } from "lucide-react";
import { bridge, type CalendarRange } from "../../bridge";
import { apps, shortcut } from "../../lib/platform";
import type { ScreenHost } from "../host";
import { title as gridTitle, type Mode } from "./rules";

interface ToolbarProps {
  host: ScreenHost;
  mode: Mode;
  cursor: Date;
  step(dir: -1 | 1): void;
  goToday(): void;
  newEvent(): void;
  newReminder(): void;
}

export function CalendarToolbar({ host, mode, cursor, step, goToday, newEvent, newReminder }: ToolbarProps) {
  const prefs = host.calendarPrefs;
  const modeWord = mode === "month" ? "month" : "week";
  return (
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
      <button type="button" className="sc-button small" onClick={newEvent}>
        <Plus size={14} aria-hidden="true" />
        Event
      </button>
      {apps.reminders && (
        <button type="button" className="sc-button small" onClick={newReminder}>
          <Plus size={14} aria-hidden="true" />
          Reminder
        </button>
      )}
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
  );
}

const FULL_DISK = /full disk access/i;

/** What failed to read, with Full Disk Access's settings when that is what is missing, and Retry. */
export function ReadErrors({ data, retry }: { data: CalendarRange; retry(): void }) {
  const fullDisk = [data.calendarError, data.remindersError].some((t) => t && FULL_DISK.test(t));
  return (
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
        <button type="button" className="sc-link" onClick={retry}>
          Retry
        </button>
      </p>
    </div>
  );
}
