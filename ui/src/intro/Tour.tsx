// The tour: a spotlight on each marked place of the window in turn, with a tip beside it.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { presentStops, spotlight, tipPlace, TOUR_ATTR, type Rect, type Stop } from "./tour";
import "./intro.css";

export interface TourProps {
  open: boolean;
  end(): void;
}

const find = (mark: string) => document.querySelector<HTMLElement>(`[${TOUR_ATTR}="${mark}"]`);

function measure(stop: Stop | undefined): Rect | null {
  const el = stop && find(stop.mark);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return null;
  return spotlight({ left: r.left, top: r.top, width: r.width, height: r.height });
}

export function Tour({ open, end }: TourProps) {
  // Null until the page has been looked at for marks.
  const [found, setFound] = useState<Stop[] | null>(null);
  const stops = found ?? [];
  const [i, setI] = useState(0);
  const [spot, setSpot] = useState<Rect | null>(null);
  const [size, setSize] = useState({ w: window.innerWidth, h: window.innerHeight });
  const mainRef = useRef<HTMLButtonElement>(null);

  // The stops are those whose element is in the page when the tour starts.
  useLayoutEffect(() => {
    if (!open) {
      setFound(null);
      return;
    }
    setFound(presentStops((m) => find(m) !== null));
    setI(0);
  }, [open]);

  useLayoutEffect(() => {
    if (!open) return;
    const update = () => {
      setSize({ w: window.innerWidth, h: window.innerHeight });
      setSpot(measure(stops[i]));
    };
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [open, found, i]);

  useLayoutEffect(() => {
    if (open) mainRef.current?.focus();
  }, [open, i, spot]);

  const stop = stops[i];
  const last = i === stops.length - 1;
  const next = () => (last ? end() : setI((x) => x + 1));
  const back = () => setI((x) => Math.max(0, x - 1));

  useEffect(() => {
    if (open && found !== null && found.length === 0) {
      // Nothing to point at: the tour has no stop to show.
      const t = setTimeout(end, 0);
      return () => clearTimeout(t);
    }
  }, [open, found, end]);

  const place = spot ? tipPlace(spot, size.w, size.h) : null;

  return (
    <Dialog.Root open={open && stops.length > 0} onOpenChange={(o) => !o && end()}>
      <Dialog.Portal>
        <Dialog.Content
          className="tour"
          aria-label={stop?.title ?? "Tour"}
          aria-describedby={undefined}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            mainRef.current?.focus();
          }}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            // Return on another button (Skip, Back) presses that button instead.
            const other = e.target instanceof HTMLButtonElement && e.target !== mainRef.current;
            if (e.key === "ArrowRight" || (e.key === "Enter" && !other)) {
              e.preventDefault();
              next();
            } else if (e.key === "ArrowLeft") {
              e.preventDefault();
              back();
            }
          }}
        >
          <Dialog.Title className="set-sr-only">{stop?.title ?? ""}</Dialog.Title>
          {spot && stop && place && (
            <>
              <div className="tour-shade" style={{ left: 0, top: 0, width: "100%", height: Math.max(0, spot.top) }} />
              <div className="tour-shade" style={{ left: 0, top: spot.top + spot.height, width: "100%", bottom: 0 }} />
              <div className="tour-shade" style={{ left: 0, top: spot.top, width: Math.max(0, spot.left), height: spot.height }} />
              <div className="tour-shade" style={{ left: spot.left + spot.width, top: spot.top, right: 0, height: spot.height }} />
              <div className="tour-spot" style={{ left: spot.left, top: spot.top, width: spot.width, height: spot.height }} />
              <div
                className="tour-tip"
                data-below={place.below ? "true" : "false"}
                style={{
                  left: place.left,
                  width: place.width,
                  ...(place.below ? { top: place.top } : { bottom: place.bottom }),
                }}
              >
                <p className="tour-count">
                  {i + 1} of {stops.length}
                </p>
                <h2 className="tour-title">{stop.title}</h2>
                <p className="tour-text">{stop.text}</p>
                <div className="tour-buttons">
                  <button type="button" className="set-link" onClick={end}>
                    Skip
                  </button>
                  <span className="tour-gap" />
                  {i > 0 && (
                    <button type="button" className="set-button" onClick={back}>
                      Back
                    </button>
                  )}
                  <button type="button" ref={mainRef} className="set-button set-button-primary" onClick={next}>
                    {last ? "Done" : "Next"}
                  </button>
                </div>
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
