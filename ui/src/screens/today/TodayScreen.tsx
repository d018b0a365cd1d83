// The daily brief: today's and tomorrow's events with their people, promises due, replies
// waiting, people going quiet, recent decisions and plan steps of the coming two weeks.
import { useCallback, useEffect, useRef, useState } from "react";
import { CalendarPlus, Sparkles } from "lucide-react";
import { bridge, type Brief, type BriefEvent, type TopicSummary } from "../../bridge";
import { useHost } from "../host";
import { clockText } from "../../answer/display";
import { Avatar, dateLabel, SourceIcon } from "../display";
import { prefillFromTime, ScreenDialog, type DialogRequest } from "../dialogs";
import { PromiseRow } from "../shared/PromiseRow";
import { latest } from "../shared/latest";
import { useExtractionWatch } from "../shared/watch";
import { calendarPrefill, stepLabel } from "../shared/plan";
import { promiseLabel } from "../shared/promise";
import {
  ASK_TODAY,
  CHECK_IN,
  comingUp,
  goingQuietLine,
  greeting,
  headDate,
  lastMessageLine,
  summaryLine,
} from "./rules";

export const BRIEF_INTERVAL_MS = 60_000;

function clock(seconds: number): string {
  return clockText(seconds * 1000);
}

function EventCard({ item, compact, onPerson }: { item: BriefEvent; compact: boolean; onPerson: (key: string) => void }) {
  const e = item.event;
  const where = [e.place ?? "", e.calendar].filter((s) => s !== "").join(" · ");
  return (
    <article className={`sc-event-card${compact ? " compact" : ""}`}>
      <div className="sc-event-time">
        {e.allDay ? (
          "All day"
        ) : (
          <>
            <span>{clock(e.start)}</span>
            {e.end !== null && <span className="sc-muted">{clock(e.end)}</span>}
          </>
        )}
      </div>
      <div className="sc-event-main">
        <div className="sc-event-title">{e.title}</div>
        {where && <div className="sc-muted">{where}</div>}
        {!compact &&
          item.people.map((p) => (
            <div key={p.key} className="sc-event-person">
              <button type="button" className="sc-chip" onClick={() => onPerson(p.key)}>
                <Avatar name={p.name} />
                {p.name}
              </button>
              {p.open.map((o, i) => (
                <div key={i} className="sc-open-line">
                  {o}
                </div>
              ))}
              {p.lastMessage !== null && (
                <div className="sc-muted">
                  {lastMessageLine(p.lastMessage, p.lastTs !== null ? dateLabel(p.lastTs * 1000) : null)}
                </div>
              )}
            </div>
          ))}
      </div>
    </article>
  );
}

export function TodayScreen() {
  const host = useHost();
  const { gate } = useExtractionWatch();
  const [brief, setBrief] = useState<Brief | null>(null);
  const [topics, setTopics] = useState<TopicSummary[]>([]);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const briefReq = useRef(latest());

  const fetchBrief = useCallback(() => {
    const token = briefReq.current.next();
    bridge.invoke("daily_brief").then(
      (b) => briefReq.current.isLatest(token) && setBrief(b),
      () => {},
    );
  }, []);

  useEffect(() => {
    let alive = true;
    const req = briefReq.current;
    fetchBrief();
    bridge.invoke("topics_list").then(
      (t) => alive && setTopics(t),
      () => {},
    );
    const timer = window.setInterval(fetchBrief, BRIEF_INTERVAL_MS);
    return () => {
      alive = false;
      req.invalidate();
      window.clearInterval(timer);
    };
  }, [fetchBrief]);

  if (!brief) return <div className="sc-screen sc-today" />;

  const now = new Date();
  const person = (key: string) => host.navigate({ kind: "person", key });
  const steps = comingUp(topics, now.getTime() / 1000);
  const summary = summaryLine(
    {
      eventsToday: brief.today.length,
      due: brief.due.length,
      waiting: brief.waitingOnYou.length,
      kept: brief.record.kept,
      open: brief.record.open,
    },
    gate,
  );

  return (
    <div className="sc-screen sc-today">
      <header className="sc-today-head">
        <div className="sc-muted">{headDate(now)}</div>
        <h2>{greeting(now, host.profileName)}</h2>
        <p className="sc-summary">{summary}</p>
      </header>

      {brief.today.length > 0 && (
        <section>
          <h3>Today</h3>
          {brief.today.map((e, i) => (
            <EventCard key={i} item={e} compact={false} onPerson={person} />
          ))}
        </section>
      )}

      {gate && brief.due.length > 0 && (
        <section>
          <h3>Promises due</h3>
          <ul className="sc-list">
            {brief.due.map((f) => (
              <PromiseRow key={f.id} promise={f} label={promiseLabel(f)} onChange={fetchBrief} onOpenPerson={person} openDialog={setDialog} />
            ))}
          </ul>
        </section>
      )}

      {brief.waitingOnYou.length > 0 && (
        <section>
          <h3>Waiting on your reply</h3>
          <ul className="sc-plain">
            {brief.waitingOnYou.map((w) => (
              <li key={`${w.key}-${w.ts}`} className="sc-reply-row">
                <button type="button" className="sc-row-main" onClick={() => person(w.key)}>
                  <Avatar name={w.name} />
                  <span className="sc-person-name">{w.name}</span>
                  {w.question && <span className="sc-tag">asked you</span>}
                  <span className="sc-quote">{`“${w.text}”`}</span>
                  <span className="sc-when">
                    <SourceIcon source={w.source} />
                    {dateLabel(w.ts * 1000)}
                  </span>
                </button>
                <button
                  type="button"
                  className="sc-button small"
                  onClick={() => setDialog({ kind: "message", prefill: { personKey: w.key, personName: w.name } })}
                >
                  Reply
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {brief.goingQuiet.length > 0 && (
        <section>
          <h3>Going quiet</h3>
          <ul className="sc-plain">
            {brief.goingQuiet.map((g) => (
              <li key={g.key} className="sc-reply-row">
                <button type="button" className="sc-row-main" onClick={() => person(g.key)}>
                  <Avatar name={g.name} />
                  <span className="sc-person-name">{g.name}</span>
                  <span className="sc-muted">{goingQuietLine(g.usualDays, g.sinceDays)}</span>
                </button>
                <button
                  type="button"
                  className="sc-button small"
                  onClick={() =>
                    setDialog({ kind: "message", prefill: { personKey: g.key, personName: g.name, instruction: CHECK_IN } })
                  }
                >
                  Check in
                </button>
                <button
                  type="button"
                  className="sc-icon"
                  title="Not someone you keep in touch with: don't show them here again"
                  aria-label="Not someone you keep in touch with: don't show them here again"
                  onClick={() => bridge.invoke("dismiss_drift", { key: g.key }).then(fetchBrief, () => {})}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {steps.length > 0 && (
        <section>
          <h3>Coming up</h3>
          <ul className="sc-plain">
            {steps.map((t) => {
              const prefill = calendarPrefill(t)!;
              return (
                <li key={t.id} className="sc-step-row">
                  <span className="sc-step-when">{stepLabel(t.next!, now)}</span>
                  <button type="button" className="sc-row-main" onClick={() => host.navigate({ kind: "topic", id: t.id })}>
                    <span>{t.next!.what}</span>
                    <span className="sc-muted">{t.title}</span>
                  </button>
                  <button
                    type="button"
                    className="sc-icon"
                    title="Add to Calendar"
                    aria-label="Add to Calendar"
                    onClick={() =>
                      setDialog({
                        kind: "calendar",
                        prefill: prefillFromTime(prefill.ts, prefill.title, prefill.allDay, prefill.notes),
                      })
                    }
                  >
                    <CalendarPlus size={15} aria-hidden="true" />
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}

      {brief.tomorrow.length > 0 && (
        <section>
          <h3>Tomorrow</h3>
          {brief.tomorrow.map((e, i) => (
            <EventCard key={i} item={e} compact onPerson={person} />
          ))}
        </section>
      )}

      {gate && brief.decisions.length > 0 && (
        <section>
          <h3>Recent decisions</h3>
          <ul className="sc-plain">
            {brief.decisions.map((f) => (
              <li key={f.id}>
                {f.text}
                {f.personName && f.personKey && (
                  <>
                    {" "}
                    <button type="button" className="sc-link" onClick={() => person(f.personKey!)}>
                      {`· ${f.personName}`}
                    </button>
                  </>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}

      <button type="button" className="sc-button primary sc-ask" onClick={() => host.ask(ASK_TODAY)}>
        <Sparkles size={14} aria-hidden="true" />
        Ask about today
      </button>
      <ScreenDialog request={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
