// Small hooks the frame's timers and listeners share.
import { useCallback, useEffect, useRef, useState } from "react";

/** A ref that always holds the latest value, for timers and listeners set up once. */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/** Whether a media query matches, following its changes. */
export function useMedia(query: string): boolean {
  const get = useCallback(() => typeof matchMedia === "function" && matchMedia(query).matches, [query]);
  const [matches, setMatches] = useState(get);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const m = matchMedia(query);
    const on = () => setMatches(m.matches);
    on();
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, [query]);
  return matches;
}

/**
 * Request numbers per kind of request: a reply counts only while no newer request of the same
 * kind (or a newer broadcast) has been made since it was asked for.
 */
export function useFreshness() {
  const counters = useRef(new Map<string, number>());
  return useCallback((kind: string) => {
    const n = (counters.current.get(kind) ?? 0) + 1;
    counters.current.set(kind, n);
    return () => counters.current.get(kind) === n;
  }, []);
}
