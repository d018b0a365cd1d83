// Replies can arrive out of order, and the screens repeat requests quickly (a search after each
// typing pause, a month after each page turn). A screen keeps one of these per kind of request
// and takes a reply only when it answers the latest request of that kind.

export interface Latest {
  /** Starts a request; the token is later handed to `isLatest`. */
  next(): number;
  /** Whether the request with this token is still the newest one. */
  isLatest(token: number): boolean;
  /** Makes every request started so far stale (used when a screen is left). */
  invalidate(): void;
}

export function latest(): Latest {
  let counter = 0;
  return {
    next: () => ++counter,
    isLatest: (token) => token === counter,
    invalidate: () => {
      counter += 1;
    },
  };
}

/**
 * Runs `request` and hands its outcome to `onValue` / `onError` only when no newer request of the
 * same kind was started meanwhile.
 */
export function takeLatest<T>(
  kind: Latest,
  request: () => Promise<T>,
  onValue: (value: T) => void,
  onError?: (error: unknown) => void,
): void {
  const token = kind.next();
  request().then(
    (value) => {
      if (kind.isLatest(token)) onValue(value);
    },
    (error: unknown) => {
      if (kind.isLatest(token) && onError) onError(error);
    },
  );
}
