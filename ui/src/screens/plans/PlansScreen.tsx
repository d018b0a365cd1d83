// The plans found in recent conversations, as cards; and the page of one plan.
import { useCallback, useEffect, useRef, useState } from "react";
import { CalendarPlus, RefreshCw, Sparkles } from "lucide-react";
import { bridge, type TopicDetail, type TopicSummary } from "../../bridge";
import { useHost } from "../host";
import { Avatar, SourceCard, SourceIcon, timelineRuns, timelinePassage } from "../display";
import { prefillFromTime, ScreenDialog, type DialogRequest } from "../dialogs";
import { PromiseRow } from "../shared/PromiseRow";
import { latest } from "../shared/latest";
import { useExtractionWatch } from "../shared/watch";
import { calendarPrefill, liveNext, stepLabel } from "../shared/plan";
import { promiseLabel } from "../shared/promise";
import { askAboutItem, askTarget, isGroupKey, statusName, summariseQuestion, TIMELINE_FIRST } from "./rules";
import { here } from "../../lib/platform";

function calendarRequest(t: TopicSummary): DialogRequest | null {
  const p = calendarPrefill(t);
  return p ? { kind: "calendar", prefill: prefillFromTime(p.ts, p.title, p.allDay, p.notes) } : null;
}

function PlanCard({ topic: t, onOpen, openDialog }: { topic: TopicSummary; onOpen: () => void; openDialog: (r: DialogRequest) => void }) {
  const now = new Date();
  const live = liveNext(t, now.getTime() / 1000);
  return (
    <div className="sc-plan-card">
      <button type="button" className="sc-plan-open" onClick={onOpen}>
        <span className="sc-plan-head">
          <span className={`sc-status ${t.status}`}>{statusName(t.status)}</span>
          {t.sources.map((s) => (
            <SourceIcon key={s} source={s} />
          ))}
        </span>
        <span className="sc-plan-title">{t.title}</span>
        {t.summary && <span className="sc-plan-summary">{t.summary}</span>}
        {live && t.next && (
          <span className="sc-plan-next">
            <strong>{stepLabel(t.next, now)}</strong> <span>{t.next.what}</span>
          </span>
        )}
        {t.status !== "done" && t.open.length > 0 && <span className="sc-muted">{`${t.open.length} still open`}</span>}
      </button>
      {live && t.next && (
        <button
          type="button"
          className="sc-icon sc-plan-cal"
          title="Add to Calendar"
          aria-label="Add to Calendar"
          onClick={() => {
            const r = calendarRequest(t);
            if (r) openDialog(r);
          }}
        >
          <CalendarPlus size={14} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

export function PlansScreen() {
  const host = useHost();
  const [list, setList] = useState<TopicSummary[] | null>(null);
  const [connected, setConnected] = useState<boolean | null>(null);
  const [health, setHealth] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);

  useEffect(() => {
    let alive = true;
    bridge.invoke("topics_list").then(
      (l) => alive && setList(l),
      () => alive && setList([]),
    );
    bridge.invoke("plans_health").then(
      (h) => alive && setHealth(h),
      () => {},
    );
    bridge.invoke("cloud_status").then(
      (c) => alive && setConnected(c.provider !== null),
      () => alive && setConnected(false),
    );
    return () => {
      alive = false;
    };
  }, []);

  const refresh = () => {
    setRefreshing(true);
    bridge.invoke("refresh_topics").then(
      () => {},
      () => {},
    );
  };

  const open = (id: number) => host.navigate({ kind: "topic", id });
  const active = list?.filter((t) => t.status !== "done") ?? [];
  const done = list?.filter((t) => t.status === "done") ?? [];

  return (
    <div className="sc-screen sc-plans">
      <div className="sc-heading-row">
        <h2>Plans</h2>
        {connected && (
          <button
            type="button"
            className="sc-button"
            title="Look for plans again in your recent conversations"
            disabled={refreshing}
            onClick={refresh}
          >
            <RefreshCw size={14} aria-hidden="true" />
            {refreshing ? "Refreshing in the background…" : "Refresh"}
          </button>
        )}
      </div>
      <p className="sc-muted">Trips, events, purchases and decisions from your chats, mail, notes and calendar.</p>
      {health && (
        <p className="sc-notice" role="note">
          {health}
        </p>
      )}
      {list !== null && connected !== null && (
        <>
          {!connected && list.length === 0 ? (
            <div className="sc-empty">
              <p>
                {here(
                  "Plans are found by your connected AI model. The model on this Mac isn't accurate enough to tell a plan from small talk.",
                )}
              </p>
              <button type="button" className="sc-button primary" onClick={() => host.openSettings("sources")}>
                Connect a model
              </button>
            </div>
          ) : list.length === 0 ? (
            <p className="sc-empty">No plans found yet. Quillet looks twice a day, using only the sources you allowed in Privacy.</p>
          ) : (
            <>
              <div className="sc-plan-grid">
                {active.map((t) => (
                  <PlanCard key={t.id} topic={t} onOpen={() => open(t.id)} openDialog={setDialog} />
                ))}
              </div>
              {done.length > 0 && (
                <>
                  <h3>Done</h3>
                  <div className="sc-plan-grid">
                    {done.map((t) => (
                      <PlanCard key={t.id} topic={t} onOpen={() => open(t.id)} openDialog={setDialog} />
                    ))}
                  </div>
                </>
              )}
            </>
          )}
        </>
      )}
      <ScreenDialog request={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}

type Loaded = { state: "loading" } | { state: "none" } | { state: "detail"; detail: TopicDetail };

export function PlanScreen({ id }: { id: number }) {
  const host = useHost();
  const { gate } = useExtractionWatch();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [showAll, setShowAll] = useState(false);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const req = useRef(latest());

  const fetchPlan = useCallback(() => {
    const token = req.current.next();
    bridge.invoke("topic_detail", { id }).then(
      (d) => req.current.isLatest(token) && setLoaded(d ? { state: "detail", detail: d } : { state: "none" }),
      () => req.current.isLatest(token) && setLoaded({ state: "none" }),
    );
  }, [id]);

  useEffect(() => {
    setLoaded({ state: "loading" });
    setShowAll(false);
    fetchPlan();
  }, [fetchPlan]);

  useEffect(() => {
    const r = req.current;
    return () => r.invalidate();
  }, []);

  const back = (
    <button type="button" className="sc-back" onClick={() => host.navigate({ kind: "topics" })}>
      ← Plans
    </button>
  );
  if (loaded.state === "loading") return <div className="sc-screen sc-plan" />;
  if (loaded.state === "none") {
    return (
      <div className="sc-screen sc-plan">
        {back}
        <p className="sc-empty">This plan isn't there anymore; plans are refreshed twice a day.</p>
      </div>
    );
  }

  const { topic: t, timeline, promises } = loaded.detail;
  const now = new Date();
  const target = askTarget(t.people);
  const person = (key: string) => host.navigate({ kind: "person", key });
  const notPlan = () =>
    bridge.invoke("plan_feedback", { id: t.id, kind: "not_plan", path: null }).then(
      () => host.navigate({ kind: "topics" }),
      () => {},
    );
  const notInPlan = (path: string) =>
    bridge.invoke("plan_feedback", { id: t.id, kind: "not_in_plan", path }).then(fetchPlan, () => {});
  const shownTimeline = showAll ? timeline : timeline.slice(0, TIMELINE_FIRST);

  return (
    <div className="sc-screen sc-plan">
      {back}
      <header className="sc-plan-page-head">
        <span className={`sc-status ${t.status}`}>{statusName(t.status)}</span>
        <h2>{t.title}</h2>
        {t.summary && <p>{t.summary}</p>}
        <div className="sc-head-actions">
          <button type="button" className="sc-button primary" onClick={() => host.ask(summariseQuestion(t.title))}>
            <Sparkles size={14} aria-hidden="true" />
            Ask
          </button>
          <button
            type="button"
            className="sc-button"
            title="Remove it. Quillet remembers, so it won't come back when plans are refreshed."
            onClick={notPlan}
          >
            Not a plan
          </button>
        </div>
      </header>

      {t.next && (
        <section>
          <h3>Next</h3>
          <div className="sc-plan-next">
            <strong>{stepLabel(t.next, now)}</strong> <span>{t.next.what}</span>
            <button
              type="button"
              className="sc-button small"
              onClick={() => {
                const r = calendarRequest(t);
                if (r) setDialog(r);
              }}
            >
              <CalendarPlus size={14} aria-hidden="true" />
              Add to Calendar
            </button>
          </div>
        </section>
      )}

      {t.decided.length > 0 && (
        <section>
          <h3>Decided</h3>
          <ul className="sc-plain">
            {t.decided.map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        </section>
      )}

      {t.open.length > 0 && t.status !== "done" && (
        <section>
          <h3>Still open</h3>
          <ul className="sc-plain">
            {t.open.map((item, i) => (
              <li key={i} className="sc-open-item">
                <span>{item}</span>
                {target && (
                  <button
                    type="button"
                    className="sc-button small"
                    title={`Write to ${target.name} about this`}
                    onClick={() =>
                      setDialog({
                        kind: "message",
                        prefill: { personKey: target.key, personName: target.name, instruction: askAboutItem(item) },
                      })
                    }
                  >
                    {`Ask ${target.name}`}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}

      {t.people.length > 0 && (
        <section>
          <h3>Involved</h3>
          <div className="sc-chips">
            {t.people.map(([key, name]) => (
              <button key={key} type="button" className="sc-chip" onClick={() => person(key)}>
                <Avatar name={name} group={isGroupKey(key)} />
                {name}
              </button>
            ))}
          </div>
        </section>
      )}

      {gate && promises.length > 0 && (
        <section>
          <h3>Promises</h3>
          <ul className="sc-list">
            {promises.map((f) => (
              <PromiseRow key={f.id} promise={f} label={promiseLabel(f)} onChange={fetchPlan} onOpenPerson={person} openDialog={setDialog} />
            ))}
          </ul>
        </section>
      )}

      <section>
        <h3>Where it came up</h3>
        {timelineRuns(shownTimeline).map((run, i) => (
          <div key={i} className="sc-run">
            <h4>{run.day}</h4>
            {run.items.map((item, j) => (
              <div key={`${item.path}-${j}`} className="sc-excerpt">
                <SourceCard passage={timelinePassage(item)} noMatch />
                <button
                  type="button"
                  className="sc-link"
                  title="Take this conversation out of the plan. Quillet remembers it on later refreshes."
                  onClick={() => notInPlan(item.path)}
                >
                  Not about this plan
                </button>
              </div>
            ))}
          </div>
        ))}
        {!showAll && timeline.length > TIMELINE_FIRST && (
          <button type="button" className="sc-link" onClick={() => setShowAll(true)}>
            {`Show all ${timeline.length}`}
          </button>
        )}
      </section>
      <ScreenDialog request={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
