// The main area's views and what each screen is given.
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

/** What every screen receives from the frame. */
export interface ViewProps {
  view: View;
}
