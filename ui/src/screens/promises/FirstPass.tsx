// The first-pass panel shown while the extractor reads the last days for the first time, and the
// scan controls under a promise list.
import { bridge, type ExtractionStatus } from "../../bridge";
import { firstPassProgress, percentage, rangeLine, scanBanner, SCAN_CHOICES, scanChoiceLabel, span } from "./rules";
import { here } from "../../lib/platform";

type Change = (run: () => Promise<unknown>) => void;

function setStopped(stopped: boolean, change: Change) {
  change(() => bridge.invoke("set_extraction_stopped", { stopped }));
}

export function FirstPassPanel({ status, change }: { status: ExtractionStatus; change: Change }) {
  const pct = percentage(status);
  return (
    <section className="sc-firstpass" aria-label="Finding promises">
      <h3>{`Finding promises in your last ${span(status.days)}`}</h3>
      <p>
        {status.cloud
          ? "Your cloud model is reading the conversations you share with it. Your promises appear here when it's done."
          : here("Quillet is reading your conversations on this Mac. Your promises appear here when it's done.")}
      </p>
      <div className="sc-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label="Progress">
        <div style={{ width: `${Math.max(2, pct)}%` }} />
      </div>
      <div className="sc-row">
        <span className="sc-muted">{firstPassProgress(status)}</span>
        <button type="button" className="sc-button" onClick={() => setStopped(true, change)}>
          Stop
        </button>
      </div>
    </section>
  );
}

export function ScanControls({ status, change }: { status: ExtractionStatus; change: Change }) {
  const banner = scanBanner(status);
  const choose = (days: number) => {
    change(() => bridge.invoke("set_extraction_days", { days }));
  };
  return (
    <div className="sc-scan">
      {banner && (
        <div className="sc-banner">
          <span>{banner.text}</span>
          {banner.kind === "reading" ? (
            <button type="button" className="sc-button small" onClick={() => setStopped(true, change)}>
              Stop
            </button>
          ) : (
            <button type="button" className="sc-button small" onClick={() => setStopped(false, change)}>
              Resume
            </button>
          )}
        </div>
      )}
      <div className="sc-range">
        <span>{rangeLine(status)}</span>
        <label title="Quillet reads further back in the background; results appear when it's done">
          Scan older:{" "}
          <select value={status.days} onChange={(e) => choose(Number(e.target.value))}>
            {!SCAN_CHOICES.includes(status.days as (typeof SCAN_CHOICES)[number]) && (
              <option value={status.days}>{`${status.days} days`}</option>
            )}
            {SCAN_CHOICES.map((d) => (
              <option key={d} value={d}>
                {scanChoiceLabel(d)}
              </option>
            ))}
          </select>
        </label>
      </div>
    </div>
  );
}
