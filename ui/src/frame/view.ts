// The main area's views.
export type View =
  | { kind: "chat" }
  | { kind: "today" }
  | { kind: "calendar" }
  | { kind: "people" }
  | { kind: "person"; key: string }
  | { kind: "promises" }
  | { kind: "topics" }
  | { kind: "topic"; id: number };

export type ViewKind = View["kind"];

const TITLES: Record<Exclude<ViewKind, "chat">, string> = {
  today: "Today",
  calendar: "Calendar",
  people: "People",
  person: "People",
  promises: "Promises",
  topics: "Plans",
  topic: "Plans",
};

/** The header's title of a view; for "chat" the open conversation's title. */
export function viewTitle(view: View, openTitle: string | null): string {
  if (view.kind === "chat") return openTitle ?? "New conversation";
  return TITLES[view.kind];
}

/** The sidebar item a view lights. */
export function litItem(view: View): "today" | "calendar" | "people" | "topics" | "promises" | null {
  switch (view.kind) {
    case "today":
    case "calendar":
    case "people":
    case "promises":
    case "topics":
      return view.kind;
    case "person":
      return "people";
    case "topic":
      return "topics";
    default:
      return null;
  }
}
