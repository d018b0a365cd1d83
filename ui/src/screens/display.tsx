// The display rules the screens share with the chat screen: date and day labels, initials,
// source names and icons.
import { startOfDay, subDays } from "date-fns";
import { Calendar, FileText, ListChecks, Mail, MessageCircle, MessageSquare } from "lucide-react";

const SOURCE_LABELS: Record<string, string> = {
  notes: "Documents",
  whatsapp: "WhatsApp",
  imessage: "Messages",
  mail: "Mail",
  calendar: "Calendar",
  reminders: "Reminders",
};

export function sourceLabel(source: string): string {
  return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : source;
}

function timeText(t: number): string {
  return new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(t);
}

/** "Today 09:05", "Yesterday 23:59", "Mon 10:00", "5 Mar" or "5 Mar 2025"; t in milliseconds. */
export function dateLabel(t: number, now: number = Date.now()): string {
  const midnight = startOfDay(now).getTime();
  if (t >= midnight) return `Today ${timeText(t)}`;
  if (t >= subDays(midnight, 1).getTime()) return `Yesterday ${timeText(t)}`;
  if (t >= subDays(midnight, 6).getTime()) {
    return `${new Intl.DateTimeFormat(undefined, { weekday: "short" }).format(t)} ${timeText(t)}`;
  }
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  return new Intl.DateTimeFormat(undefined, {
    day: "numeric",
    month: "short",
    ...(sameYear ? {} : { year: "numeric" }),
  }).format(t);
}

/** The date label without its time. */
export function dayLabel(t: number, now: number = Date.now()): string {
  const label = dateLabel(t, now);
  const m = /\s\d{1,2}:\d{2}/.exec(label);
  return m ? label.slice(0, m.index) : label;
}

const NOT_NAME_CHAR = /[^\p{Alphabetic}\p{N}\s]/gu;

export function initials(name: string): string {
  const words = name.replace(NOT_NAME_CHAR, "").split(/\s+/u).filter((w) => w !== "");
  const out = words
    .slice(0, 2)
    .map((w) => (Array.from(w)[0] ?? "").toUpperCase())
    .join("");
  return out === "" ? "#" : out;
}

export function SourceIcon({ source, size = 14 }: { source: string; size?: number }) {
  const props = { size, "aria-hidden": true as const, className: `src-icon src-${source}` };
  switch (source) {
    case "whatsapp":
      return <MessageCircle {...props} />;
    case "imessage":
      return <MessageSquare {...props} />;
    case "mail":
      return <Mail {...props} />;
    case "calendar":
      return <Calendar {...props} />;
    case "reminders":
      return <ListChecks {...props} />;
    default:
      return <FileText {...props} />;
  }
}

export function Avatar({ name, group = false, large = false }: { name: string; group?: boolean; large?: boolean }) {
  return (
    <span className={`sc-avatar${group ? " group" : ""}${large ? " large" : ""}`} aria-hidden="true">
      {initials(name)}
    </span>
  );
}

/** A timeline excerpt as a closed card; the tag marks excerpts that only mention the person. */
export function ExcerptCard({
  item,
  tag,
}: {
  item: { path: string; source: string; heading: string; content: string; ts: number };
  tag?: string;
}) {
  return (
    <article className="sc-card">
      <header>
        <SourceIcon source={item.source} />
        <span className="sc-card-title">{item.heading}</span>
        <span className="sc-muted">{`${sourceLabel(item.source)} · ${dateLabel(item.ts * 1000)}`}</span>
        {tag && <span className="sc-tag">{tag}</span>}
      </header>
      <p className="sc-card-body">{item.content}</p>
    </article>
  );
}

/** Excerpts in runs of the same day label, in the order received. */
export function timelineRuns<T extends { ts: number }>(items: readonly T[], now: number = Date.now()) {
  const runs: { day: string; items: T[] }[] = [];
  for (const item of items) {
    const day = dayLabel(item.ts * 1000, now);
    const last = runs[runs.length - 1];
    if (last && last.day === day) last.items.push(item);
    else runs.push({ day, items: [item] });
  }
  return runs;
}
