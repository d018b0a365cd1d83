// Arithmetic and texts of the three action dialogs, kept apart from the dialogs themselves.
import { addMinutes, format } from "date-fns";
import type { Added, ChatModelStatus, CloudStatus, EventAction, Health, MessageChannel, ReminderAction, SuggestedAction } from "../bridge/records";
import { localModelUnobtainable } from "../frame/status";
import { clockText } from "../answer/display";

export interface CalendarPrefill {
  title: string;
  /** Local "yyyy-MM-dd". */
  date: string;
  /** Local "HH:mm", or none. */
  time?: string | null;
  allDay?: boolean;
  durationMinutes?: number;
  notes?: string | null;
}

export interface ReminderPrefill {
  title: string;
  /** Local "yyyy-MM-dd" or "yyyy-MM-ddTHH:mm", or none. */
  due?: string | null;
  notes?: string | null;
}

export interface MessagePrefill {
  personKey: string;
  personName: string;
  instruction?: string | null;
}

export const LENGTHS: readonly { minutes: number; label: string }[] = [
  { minutes: 30, label: "30 min" },
  { minutes: 60, label: "1 hour" },
  { minutes: 90, label: "1½ hours" },
  { minutes: 120, label: "2 hours" },
  { minutes: 180, label: "3 hours" },
];

/** The Add to Calendar prefill for a time in seconds. */
export function prefillFromTime(seconds: number, title: string, allDay: boolean, notes?: string | null): CalendarPrefill {
  const d = new Date(seconds * 1000);
  return {
    title,
    date: format(d, "yyyy-MM-dd"),
    time: allDay ? null : format(d, "HH:mm"),
    allDay,
    notes: notes ?? null,
  };
}

export interface CalendarForm {
  title: string;
  date: string;
  allDay: boolean;
  time: string;
  length: number;
  notes: string;
  calendar: string;
}

export function calendarInitial(p: CalendarPrefill, calendars: readonly string[]): CalendarForm {
  const time = p.time ?? null;
  return {
    title: p.title,
    date: p.date,
    allDay: p.allDay ?? (time === null || time === ""),
    time: time !== null && time !== "" ? time : "09:00",
    length: p.durationMinutes ?? 60,
    notes: p.notes ?? "",
    calendar: calendars[0] ?? "",
  };
}

/** Start and end of the event to add: an all-day event has its date and no end; a timed one
 *  ends its length later, on the next date when it crosses midnight. */
export function eventTimes(date: string, time: string, allDay: boolean, lengthMinutes: number): { start: string; end: string | null } {
  if (allDay) return { start: date, end: null };
  const start = `${date}T${time}`;
  const [y, mo, d] = date.split("-").map(Number);
  const [h, mi] = time.split(":").map(Number);
  const end = addMinutes(new Date(y, mo - 1, d, h, mi), lengthMinutes);
  return { start, end: format(end, "yyyy-MM-dd'T'HH:mm") };
}

export function calendarOutcome(added: Added): string {
  return added.via === "calendar"
    ? `Added to ${added.calendar ?? "Calendar"}.`
    : "Calendar opened it — confirm there to add it.";
}

export interface ReminderForm {
  title: string;
  date: string;
  time: string;
  notes: string;
}

export function reminderInitial(p: ReminderPrefill): ReminderForm {
  const due = p.due ?? "";
  return {
    title: p.title,
    date: due.slice(0, 10),
    time: due.length > 10 ? due.slice(11, 16) : "",
    notes: p.notes ?? "",
  };
}

export function reminderDue(date: string, time: string): string | null {
  if (date === "") return null;
  return time !== "" ? `${date}T${time}` : date;
}

export const REMINDER_ADDED = "Added to Reminders → Quillet.";

/** A failed command's text as the footers show it. */
export function failureText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return text.startsWith("Error: ") ? text.slice("Error: ".length) : text;
}

const APPS: Record<MessageChannel["kind"], string> = { whatsapp: "WhatsApp", imessage: "Messages", mail: "Mail" };

export function channelApp(channel: Pick<MessageChannel, "kind">): string {
  return APPS[channel.kind] ?? channel.kind;
}

export function messageMainButton(channel: MessageChannel): string {
  const app = channelApp(channel);
  return channel.prefill ? `Open in ${app}` : `Copy and open ${app}`;
}

export function messageOutcome(reply: string, channel: MessageChannel): string {
  const app = channelApp(channel);
  if (reply === "prefilled") return `Opened in ${app}. Check it and press send there.`;
  return `Copied. ${app} is open — paste it into the ${channel.isGroup ? "group" : "chat"} and send.`;
}

/** Said beside Draft while nothing here can draft (in the Mac's words). */
export const NOTHING_DRAFTS_HERE =
  "Drafting needs a model: none is running on this Mac, and no cloud model is connected. Run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this Mac) and reopen Quillet, or, for a conversation your privacy rules let leave this Mac, connect a cloud model in Settings → Models.";

/** Why Draft can do nothing, or null while it may draft: Quillet's model isn't running and this
 *  build can't get it, and no cloud model is connected. A status not known yet counts as able,
 *  so the back end keeps the last word. */
export function draftBlocked(health: Health | null, chat: ChatModelStatus | null, cloud: CloudStatus | null): string | null {
  if (health === null || health.cloudOnly || cloud === null || cloud.provider !== null) return null;
  return localModelUnobtainable(health, chat) ? NOTHING_DRAFTS_HERE : null;
}

export function authorLine(restored: boolean, author: string): string {
  const who = restored ? "Your saved draft" : `Drafted by ${author === "this Mac" ? "the model on this Mac" : author}`;
  return `${who}. Edit it as you like${restored ? ", or Redraft for a new one" : ""}.`;
}

/** Why a suggested reminder's card cannot add it, where no reminder can be made. */
export const NO_REMINDERS = "Reminders isn't available on this Mac, so Quillet can't add this reminder.";

/** Why the main button is missing where the channel's application cannot be opened. */
export function cantOpenNote(channel: Pick<MessageChannel, "kind">): string {
  const app = channelApp(channel);
  return `${app} can't be opened on this Mac: copy the text and send it from ${app} yourself.`;
}

/** What an event handed over as a file says where the opener may have found no application:
 *  the file's place, so it can be opened by hand. */
export function eventFileOutcome(file: string): string {
  return `Saved as ${file} and handed to your calendar app: confirm it there. If nothing opened, open that file in your calendar.`;
}

/** A failed opener, and where the file it was given lies. */
export function openFailure(error: unknown, path: string): string {
  return `Couldn't open it (${failureText(error)}). The file is at ${path}.`;
}

export function noChannelNote(name: string): string {
  return `Quillet can't open a conversation with ${name}; copy the text instead.`;
}

// ---- The action card of a suggested action ----

/** A local date or date-time text: ten characters are local midnight, longer ones local time. */
function localTime(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(text);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0));
}

function whenText(text: string, allDay: boolean): string {
  const d = localTime(text);
  if (d === null) return text;
  const day = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short" }).format(d);
  if (allDay) return day;
  return `${day}, ${clockText(d)}`;
}

export function eventCardLine(a: EventAction): string {
  return whenText(a.start, a.allDay);
}

export function reminderCardLine(a: ReminderAction): string {
  const when = a.due === null || a.due === "" ? "No date" : whenText(a.due, a.due.length === 10);
  return `${when} · Reminders`;
}

export function eventPrefillOf(a: EventAction): CalendarPrefill {
  return {
    title: a.title,
    date: a.start.slice(0, 10),
    time: a.allDay ? null : a.start.slice(11, 16),
    allDay: a.allDay,
    durationMinutes: a.durationMinutes,
    notes: a.notes,
  };
}

export function cardButton(a: SuggestedAction): string {
  return a.kind === "event" ? "Add to Calendar" : a.kind === "reminder" ? "Add to Reminders" : "Write it";
}
