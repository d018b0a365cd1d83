// The display rules the screens share with the chat screen (date and day labels, initials, source
// names, timelines), and the small pieces the screens draw with them.
import { Calendar, FileText, ListChecks, Mail, MessageCircle, MessageSquare } from "lucide-react";
import { dateLabel, dayLabel, initials, sourceLabel, timelineRuns } from "../answer/display";

export { dateLabel, dayLabel, initials, sourceLabel, timelineRuns };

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
