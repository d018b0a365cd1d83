import { Calendar, FileText, ListChecks, Mail, MessageCircle, MessageSquare, type LucideProps } from "lucide-react";

/** Each source's own icon; any other source, notes included, has the document icon. */
export function SourceIcon({ source, ...props }: { source: string } & LucideProps) {
  const p = { size: 14, "aria-hidden": true, ...props };
  switch (source) {
    case "whatsapp":
      return <MessageCircle {...p} />;
    case "imessage":
      return <MessageSquare {...p} />;
    case "mail":
      return <Mail {...p} />;
    case "calendar":
      return <Calendar {...p} />;
    case "reminders":
      return <ListChecks {...p} />;
    default:
      return <FileText {...p} />;
  }
}
