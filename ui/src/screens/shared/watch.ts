// The extraction-status watch: asks when the screen opens and every 3 seconds until it is left,
// and after Stop, Resume or a change of days.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge, type ExtractionStatus } from "../../bridge";
import { gateOpen } from "./promise";
import { latest } from "./latest";

export const WATCH_INTERVAL_MS = 3000;

export interface ExtractionWatch {
  status: ExtractionStatus | null;
  gate: boolean;
  refresh(): void;
  /**
   * Runs a command that changes the extractor (Stop, Resume, a span), then asks for the status.
   * Until it has answered, the screen keeps what it shows: a poll sent before or during the
   * command may still report the state from before it, and taking that would flip the screen
   * back and forth under the user's pointer.
   */
  change(run: () => Promise<unknown>): void;
}

export function useExtractionWatch(): ExtractionWatch {
  const [status, setStatus] = useState<ExtractionStatus | null>(null);
  const requests = useRef(latest());
  const alive = useRef(true);
  const changing = useRef(0);

  const refresh = useCallback(() => {
    if (changing.current > 0) return;
    const token = requests.current.next();
    bridge.invoke("extraction_status").then(
      (s) => {
        if (!alive.current || changing.current > 0 || !requests.current.isLatest(token)) return;
        // An unchanged status draws nothing again.
        setStatus((old) => (old !== null && JSON.stringify(old) === JSON.stringify(s) ? old : s));
      },
      () => {},
    );
  }, []);

  const change = useCallback(
    (run: () => Promise<unknown>) => {
      changing.current += 1;
      requests.current.invalidate();
      const settle = () => {
        changing.current -= 1;
        if (alive.current) refresh();
      };
      run().then(settle, settle);
    },
    [refresh],
  );

  useEffect(() => {
    alive.current = true;
    refresh();
    const timer = window.setInterval(refresh, WATCH_INTERVAL_MS);
    return () => {
      alive.current = false;
      requests.current.invalidate();
      window.clearInterval(timer);
    };
  }, [refresh]);

  return { status, gate: gateOpen(status), refresh, change };
}
