// The open conversation's turns, drawn as a virtual list: only the turns on screen (and a few
// either side) are in the page, so a long conversation opens and streams at the cost of a short
// one. The list keeps to its end while a question runs there, unless the user scrolled up.
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { memo, useCallback, useLayoutEffect, useRef, type FocusEvent } from "react";
import type { AiStatus } from "../bridge/records";
import type { Turn } from "../frame/conversations";
import { TurnView, type TurnActions } from "./TurnView";

/** A turn's height before it is measured: a question, a short answer and its sources row. */
const ESTIMATE_PX = 420;
/** How close to its end the thread must be to keep following new text. */
const FOLLOW_PX = 80;
/** Turns drawn beyond each edge of the screen, so Tab and short scrolls find them in the page. */
const OVERSCAN = 2;
/** The thread's own padding above the first turn and below the last. */
const PAD_TOP = 20;
const PAD_BOTTOM = 12;

export interface ThreadHandle {
  /** Scrolls to the end now and once the next turn arrives. */
  toEnd(): void;
}

export interface ThreadProps {
  conversationId: string;
  turns: readonly Turn[];
  /** A question runs in this conversation: the thread follows its growth while at its end. */
  following: boolean;
  ai: AiStatus | null;
  actions: TurnActions;
  handle: React.MutableRefObject<ThreadHandle | null>;
}

export const Thread = memo(function Thread({ conversationId, turns, following, ai, actions, handle }: ThreadProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // The turn holding the focus stays in the page while scrolled out of sight, so the focus is
  // never dropped on the floor.
  const focused = useRef<number | null>(null);

  const rangeExtractor = useCallback((range: Range) => {
    const out = defaultRangeExtractor(range);
    const f = focused.current;
    if (f !== null && f < range.count && !out.includes(f)) {
      out.push(f);
      out.sort((a, b) => a - b);
    }
    return out;
  }, []);

  const virtualizer = useVirtualizer({
    count: turns.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATE_PX,
    getItemKey: (i) => turns[i]!.id,
    overscan: OVERSCAN,
    paddingStart: PAD_TOP,
    paddingEnd: PAD_BOTTOM,
    // Opened at its end: the first drawing is already of the last turns.
    initialOffset: () => PAD_TOP + turns.length * ESTIMATE_PX,
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    rangeExtractor,
    // Growth at the end is followed only while the answer runs; a finished turn that opens its
    // sources keeps its place, so a citation's card can be scrolled to.
    anchorTo: following ? "end" : "start",
    followOnAppend: true,
    scrollEndThreshold: FOLLOW_PX,
  });

  const pinNext = useRef(true);
  useLayoutEffect(() => {
    handle.current = {
      toEnd: () => {
        pinNext.current = true;
        virtualizer.scrollToEnd();
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle, virtualizer]);

  // A conversation opens at its end; a sent question brings its turn into view.
  useLayoutEffect(() => {
    pinNext.current = true;
  }, [conversationId]);
  useLayoutEffect(() => {
    if (pinNext.current && turns.length > 0) {
      pinNext.current = false;
      virtualizer.scrollToEnd();
    }
  }, [conversationId, turns.length, virtualizer]);

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
    focused.current = row ? Number(row.dataset.index) : null;
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) focused.current = null;
  };

  const items = virtualizer.getVirtualItems();
  return (
    <div className="thread" ref={scroller} onFocus={onFocus} onBlur={onBlur}>
      <div className="thread-inner virtual" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((v) => {
          const t = turns[v.index]!;
          return (
            <div
              key={v.key}
              className="thread-row"
              data-index={v.index}
              ref={virtualizer.measureElement}
              style={{ transform: `translateY(${v.start}px)` }}
            >
              <TurnView turn={t} isLast={v.index === turns.length - 1} ai={ai} actions={actions} />
            </div>
          );
        })}
      </div>
    </div>
  );
});
