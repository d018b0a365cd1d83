// The promises screen: the user's and other people's promises, the track record, the extractor's
// progress with its first-pass gate, and keeping promises in Reminders.
import { useCallback, useEffect, useRef, useState } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { ListChecks } from "lucide-react";
import { bridge, type Fact, type PromiseQuality, type TrackRecord } from "../../bridge";
import { useHost } from "../host";
import { ScreenDialog, type DialogRequest } from "../dialogs";
import { FirstPassPanel, ScanControls } from "./FirstPass";
import { PromiseRow } from "../shared/PromiseRow";
import { latest } from "../shared/latest";
import { errorText } from "../shared/promise";
import { emptyListText, hiddenLine, missingPromiseModel, noModelText, orderPromises, recordCells, remindersOnNote, statusKey } from "./rules";
import { apps, here } from "../../lib/platform";
import { useExtractionWatch } from "../shared/watch";

type Direction = "me" | "them";

export function RecordStrip({ record }: { record: TrackRecord }) {
  const cells = recordCells(record);
  if (!cells) return null;
  return (
    <section className="sc-record" title={`Last ${record.days} days`} aria-label={`Last ${record.days} days`}>
      {cells.map((c) => (
        <div key={c.caption} className={`sc-cell${c.highlight ? " highlight" : ""}`}>
          <strong>{c.number}</strong>
          <span>{c.caption}</span>
        </div>
      ))}
    </section>
  );
}

export function PromisesScreen() {
  const host = useHost();
  const watch = useExtractionWatch();
  const { status, gate } = watch;
  const [direction, setDirection] = useState<Direction>("me");
  const [showDone, setShowDone] = useState(false);
  const [list, setList] = useState<Fact[] | null>(null);
  const [record, setRecord] = useState<TrackRecord | null>(null);
  const [quality, setQuality] = useState<PromiseQuality | null>(null);
  const [auto, setAuto] = useState<boolean | null>(null);
  const [note, setNote] = useState<{ text: string; ok: boolean } | null>(null);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const listReq = useRef(latest());
  const recordReq = useRef(latest());
  const qualityReq = useRef(latest());

  const fetchAll = useCallback(() => {
    const a = listReq.current.next();
    bridge.invoke("promises_list", { direction, includeDone: showDone }).then(
      (l) => listReq.current.isLatest(a) && setList(l),
      () => listReq.current.isLatest(a) && setList([]),
    );
    const b = recordReq.current.next();
    bridge.invoke("track_record", { days: 90 }).then(
      (r) => recordReq.current.isLatest(b) && setRecord(r),
      () => {},
    );
    const c = qualityReq.current.next();
    bridge.invoke("promise_quality").then(
      (q) => qualityReq.current.isLatest(c) && setQuality(q),
      () => {},
    );
  }, [direction, showDone]);

  const key = statusKey(status);
  useEffect(() => {
    fetchAll();
  }, [fetchAll, gate, key]);

  useEffect(() => {
    const reqs = [listReq.current, recordReq.current, qualityReq.current];
    let alive = true;
    if (apps.reminders) bridge.invoke("reminders_auto").then(
      (on) => alive && setAuto(on),
      () => alive && setAuto(false),
    );
    return () => {
      alive = false;
      reqs.forEach((r) => r.invalidate());
    };
  }, []);

  const toggleAuto = (on: boolean) => {
    const before = auto;
    setAuto(on);
    setNote(null);
    bridge.invoke("set_reminders_auto", { on }).then(
      (report) => {
        setNote(on ? { text: remindersOnNote(report.added), ok: true } : null);
        fetchAll();
      },
      (e: unknown) => {
        setAuto(before);
        setNote({ text: errorText(e), ok: false });
      },
    );
  };

  const now = Date.now() / 1000;
  const hidden = quality ? hiddenLine(quality) : null;
  const openPerson = (key: string) => host.navigate({ kind: "person", key });
  const missing = missingPromiseModel({ health: host.health, cloud: host.cloudStatus, ai: host.aiStatus });
  // Without a model the first pass cannot end, and an empty list would say nobody promised anything.
  const noModel = missing !== null && (list === null || list.length === 0);

  return (
    <div className="sc-screen sc-promises">
      <h2>Promises</h2>
      {gate && record && <RecordStrip record={record} />}
      {quality?.warning && (
        <p className="sc-notice" role="note">
          {quality.warning}
        </p>
      )}
      {noModel && missing !== null ? (
        <div className="sc-empty sc-no-model">
          <p>{here(noModelText(missing))}</p>
          <button type="button" className="sc-button primary" onClick={() => host.openSettings("models")}>
            Connect a model
          </button>
        </div>
      ) : status && !gate ? (
        <FirstPassPanel status={status} change={watch.change} />
      ) : (
        <>
          <Tabs.Root value={direction} onValueChange={(v) => setDirection(v as Direction)}>
          <div className="sc-tools">
            <Tabs.List className="sc-tabs" aria-label="Whose promises">
              <Tabs.Trigger value="me">You promised</Tabs.Trigger>
              <Tabs.Trigger value="them">Waiting on others</Tabs.Trigger>
            </Tabs.List>
            <label className="sc-check">
              <input type="checkbox" checked={showDone} onChange={(e) => setShowDone(e.target.checked)} />
              Show done
            </label>
            {apps.reminders && (
              <label
                className="sc-check sc-end"
                title="Promises you make are added to a Quillet list in Reminders, so they reach your iPhone and Watch. Ticking one there closes it here, and the other way round."
              >
                <input
                  type="checkbox"
                  checked={auto === true}
                  disabled={auto === null}
                  onChange={(e) => toggleAuto(e.target.checked)}
                />
                <ListChecks size={14} aria-hidden="true" />
                Keep in Reminders
              </label>
            )}
          </div>
          {note && (
            <p className={note.ok ? "sc-good" : "sc-error"} role="status">
              {note.text}
            </p>
          )}
          {(["me", "them"] as const).map((tab) => (
            <Tabs.Content key={tab} value={tab} tabIndex={-1}>
          {tab === direction && list !== null &&
            (list.length === 0 ? (
              <p className="sc-empty">{emptyListText(direction)}</p>
            ) : (
              <ul className="sc-list">
                {orderPromises(list, now).map((p) => (
                  <PromiseRow key={p.id} promise={p} onChange={fetchAll} onOpenPerson={openPerson} openDialog={setDialog} />
                ))}
              </ul>
            ))}
            </Tabs.Content>
          ))}
          </Tabs.Root>
          {status && <ScanControls status={status} change={watch.change} />}
          {hidden && <p className="sc-muted">{hidden}</p>}
          <p className="sc-muted">Ticking and dismissing teach Quillet what counts as a promise for you.</p>
        </>
      )}
      <ScreenDialog request={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
