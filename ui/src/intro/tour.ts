// The tour's stops and the arithmetic that places its spotlight and tip.

export interface Stop {
  mark: "composer" | "scope" | "model" | "views" | "settings";
  title: string;
  text: string;
}

export const STOPS: Stop[] = [
  {
    mark: "composer",
    title: "Ask anything",
    text: "Ask about your notes, chats, email and calendar in plain words. Follow-up questions work too.",
  },
  { mark: "scope", title: "Look in one place", text: "Limit a question to one source, or to one person's chat." },
  {
    mark: "model",
    title: "Who answers",
    text: "Shows which model writes the answer. If you've connected your own API key, click to switch.",
  },
  {
    mark: "views",
    title: "Built for you",
    text: "Today, People, Promises and Plans are put together from your messages automatically.",
  },
  {
    mark: "settings",
    title: "Sources and privacy",
    text: "Connect sources, choose the model, see what's been shared, or see how it works again.",
  },
];

/** The attribute that marks an element for the tour. */
export const TOUR_ATTR = "data-tour";

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const SPOT_MARGIN = 6;
export const TIP_GAP = 12;
export const TIP_EDGE = 16;
/** Room below the spotlight that a tip needs before it goes above instead. */
export const TIP_ROOM = 160;

/** The marked element's rectangle grown by 6 px on every side. */
export function spotlight(r: Rect): Rect {
  return { left: r.left - SPOT_MARGIN, top: r.top - SPOT_MARGIN, width: r.width + 2 * SPOT_MARGIN, height: r.height + 2 * SPOT_MARGIN };
}

export const tipWidth = (windowWidth: number) => Math.max(0, Math.min(300, windowWidth - 32));

export type TipPlace = { width: number; left: number } & ({ below: true; top: number } | { below: false; bottom: number });

/**
 * The tip stands 12 px below the spotlight when there is room for it, else 12 px above (given as
 * the distance of its bottom edge from the window's bottom). Its left edge centres it on the
 * spotlight, kept 16 px inside the window.
 */
export function tipPlace(spot: Rect, windowWidth: number, windowHeight: number): TipPlace {
  const width = tipWidth(windowWidth);
  const centre = spot.left + spot.width / 2;
  const left = Math.max(TIP_EDGE, Math.min(centre - width / 2, windowWidth - width - TIP_EDGE));
  const bottom = spot.top + spot.height;
  if (bottom + TIP_ROOM <= windowHeight) return { width, left, below: true, top: bottom + TIP_GAP };
  return { width, left, below: false, bottom: windowHeight - (spot.top - TIP_GAP) };
}

/** The stops whose marked element is present, in order. */
export function presentStops(has: (mark: Stop["mark"]) => boolean): Stop[] {
  return STOPS.filter((s) => has(s.mark));
}

export const INTRO_LAST = 5;

/** The introduction's step after a key: → forward while before the last, ← back, not below 0. */
export function introStep(step: number, key: string): number {
  if (key === "ArrowRight") return step < INTRO_LAST ? step + 1 : step;
  if (key === "ArrowLeft") return Math.max(0, step - 1);
  return step;
}
