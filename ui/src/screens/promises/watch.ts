// The extraction-status watch: asks when the screen opens and every 3 seconds until it is left,
// and on demand after Stop, Resume or a change of days.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge, type ExtractionStatus } from "../../bridge";
import { gateOpen } from "./rules";
import { latest } from "./latest";

export const WATCH_INTERVAL_MS = 3000;

export interface ExtractionWatch {
  status: ExtractionStatus | null;
  gate: boolean;
  refresh(): void;
}

export function useExtractionWatch(): ExtractionWatch {
  const [status, setStatus] = useState<ExtractionStatus | null>(null);
  const requests = useRef(latest());
  const alive = useRef(true);

  const refresh = useCallback(() => {
    const token = requests.current.next();
    bridge.invoke("extraction_status").then(
      (s) => {
        if (alive.current && requests.current.isLatest(token)) setStatus(s);
      },
      () => {},
    );
  }, []);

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

  return { status, gate: gateOpen(status), refresh };
}
