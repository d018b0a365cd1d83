// The people list: people and groups from the indexed conversations, searched as the user types.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { Search } from "lucide-react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { bridge, type PersonSummary } from "../../bridge";
import { useHost } from "../host";
import { Avatar, dateLabel, SourceIcon } from "../display";
import { latest } from "../shared/latest";
import { emptyPeopleText, PEOPLE_SEARCH_WAIT_MS } from "./rules";

const ROW_HEIGHT = 56;

export function PeopleScreen() {
  const host = useHost();
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<"person" | "group">("person");
  const [list, setList] = useState<PersonSummary[] | null>(null);
  const req = useRef(latest());

  useEffect(() => {
    const timer = window.setTimeout(() => {
      const token = req.current.next();
      bridge.invoke("people_list", { query }).then(
        (l) => req.current.isLatest(token) && setList(l),
        () => req.current.isLatest(token) && setList([]),
      );
    }, PEOPLE_SEARCH_WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [query]);

  useEffect(() => {
    const r = req.current;
    return () => r.invalidate();
  }, []);

  const shown = list?.filter((p) => p.kind === kind) ?? [];

  return (
    <div className="sc-screen sc-people">
      <h2>People</h2>
      <Tabs.Root value={kind} onValueChange={(v) => setKind(v as "person" | "group")}>
      <div className="sc-tools">
        <Tabs.List className="sc-tabs" aria-label="People or groups">
          <Tabs.Trigger value="person">People</Tabs.Trigger>
          <Tabs.Trigger value="group">Groups</Tabs.Trigger>
        </Tabs.List>
        <label className="sc-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            placeholder="Find someone…"
            aria-label="Find someone…"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </label>
      </div>
      {(["person", "group"] as const).map((tab) => (
        <Tabs.Content key={tab} value={tab} tabIndex={-1}>
          {tab === kind &&
            list !== null &&
            (shown.length === 0 ? (
              <p className="sc-empty">{emptyPeopleText(query)}</p>
            ) : (
              <PeopleList people={shown} onOpen={(key) => host.navigate({ kind: "person", key })} />
            ))}
        </Tabs.Content>
      ))}
      </Tabs.Root>
    </div>
  );
}

/**
 * Up to 500 rows, virtualised. One row at a time takes the Tab stop; the arrow keys, Home, End and
 * the page keys move it and scroll its row into view, so every row is reachable by keyboard.
 */
function PeopleList({ people, onOpen }: { people: PersonSummary[]; onOpen: (key: string) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState(0);
  // The row a key moved the Tab stop to, until it has the focus. An index, not a flag: the list
  // may be drawn again (by its own scrolling) before the move itself is.
  const focusWanted = useRef<number | null>(null);
  const current = Math.min(active, people.length - 1);
  // The row holding the Tab stop is always in the page, wherever the list is scrolled: a key that
  // moves it far focuses the new row at once, and the focused row never leaves the page under
  // the user (which would drop the focus to the page's body).
  const rangeExtractor = useCallback(
    (range: Range) => {
      const out = defaultRangeExtractor(range);
      if (current >= 0 && current < range.count && !out.includes(current)) {
        out.push(current);
        out.sort((a, b) => a - b);
      }
      return out;
    },
    [current],
  );
  const virtual = useVirtualizer({
    count: people.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    rangeExtractor,
  });

  useEffect(() => {
    if (focusWanted.current !== current) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-row="${current}"]`);
    if (el) {
      el.focus();
      focusWanted.current = null;
    }
  });

  const moveTo = (i: number) => {
    const next = Math.max(0, Math.min(people.length - 1, i));
    if (next === current) {
      // Nothing moves (Home on the first row): the row keeps or takes the focus now.
      scroller.current?.querySelector<HTMLElement>(`[data-row="${next}"]`)?.focus();
    } else {
      focusWanted.current = next;
      setActive(next);
    }
    virtual.scrollToIndex(next, { align: "auto" });
  };

  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? ROW_HEIGHT) / ROW_HEIGHT));
    const moves: Record<string, number> = {
      ArrowDown: current + 1,
      ArrowUp: current - 1,
      Home: 0,
      End: people.length - 1,
      PageDown: current + page,
      PageUp: current - page,
    };
    if (e.key in moves) {
      e.preventDefault();
      moveTo(moves[e.key]);
    }
  };

  return (
    <div className="sc-people-scroll" ref={scroller} onKeyDown={onKey}>
      <ul className="sc-people-list" role="list" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((row) => {
          const p = people[row.index];
          return (
            <li
              key={p.key}
              role="listitem"
              aria-setsize={people.length}
              aria-posinset={row.index + 1}
              style={{ transform: `translateY(${row.start}px)`, height: ROW_HEIGHT }}>
              <button
                type="button"
                className="sc-person-row"
                data-row={row.index}
                tabIndex={row.index === current ? 0 : -1}
                onFocus={() => setActive(row.index)}
                onClick={() => onOpen(p.key)}
              >
                <Avatar name={p.name} group={p.kind === "group"} />
                <span className="sc-person-name">{p.name}</span>
                <span className="sc-person-meta">
                  {p.sources.map((s) => (
                    <SourceIcon key={s} source={s} />
                  ))}
                  {p.lastContact !== null && <span>{dateLabel(p.lastContact * 1000)}</span>}
                </span>
                {p.openPromises > 0 && (
                  <span className="sc-badge" title="Open promises">
                    {p.openPromises}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
