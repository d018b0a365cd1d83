// One person's or group's page: sources and last contact, reliability, promises between you,
// upcoming events, decisions, shared groups and recent excerpts.
import { useCallback, useEffect, useRef, useState } from "react";
import { Calendar, Sparkles } from "lucide-react";
import { bridge, type PersonDetail } from "../../bridge";
import { useHost } from "../host";
import { Avatar, dateLabel, SourceIcon, sourceLabel, Timeline } from "../display";
import { shownText } from "../../lib/text";
import { ScreenDialog, type DialogRequest } from "../dialogs";
import { PromiseRow } from "../shared/PromiseRow";
import { latest } from "../shared/latest";
import { useExtractionWatch } from "../shared/watch";
import { askAboutPerson, comingUpLine, firstWord, reliabilityParts } from "./rules";

type Loaded = { state: "loading" } | { state: "none" } | { state: "detail"; detail: PersonDetail };

export function PersonScreen({ personKey }: { personKey: string }) {
  const host = useHost();
  const { gate } = useExtractionWatch();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [channel, setChannel] = useState(false);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const detailReq = useRef(latest());
  const channelReq = useRef(latest());

  const fetchDetail = useCallback(() => {
    const token = detailReq.current.next();
    bridge.invoke("person_detail", { key: personKey }).then(
      (d) => detailReq.current.isLatest(token) && setLoaded(d ? { state: "detail", detail: d } : { state: "none" }),
      () => detailReq.current.isLatest(token) && setLoaded({ state: "none" }),
    );
  }, [personKey]);

  useEffect(() => {
    setLoaded({ state: "loading" });
    setChannel(false);
    fetchDetail();
    const token = channelReq.current.next();
    bridge.invoke("message_channel", { key: personKey }).then(
      (c) => channelReq.current.isLatest(token) && setChannel(c !== null),
      () => channelReq.current.isLatest(token) && setChannel(false),
    );
  }, [personKey, fetchDetail]);

  useEffect(() => {
    const a = detailReq.current;
    const b = channelReq.current;
    return () => {
      a.invalidate();
      b.invalidate();
    };
  }, []);

  const back = (
    <button type="button" className="sc-back" onClick={() => host.navigate({ kind: "people" })}>
      ← People
    </button>
  );
  if (loaded.state === "loading") return <div className="sc-screen sc-person" />;
  if (loaded.state === "none") {
    return (
      <div className="sc-screen sc-person">
        {back}
        <p className="sc-empty">This person isn't in the index anymore.</p>
      </div>
    );
  }

  const d = loaded.detail;
  const p = d.person;
  const first = firstWord(p.name);
  const reliability = gate ? reliabilityParts(d.reliability, first) : null;
  const mine = d.promises.filter((f) => f.direction === "me");
  const theirs = d.promises.filter((f) => f.direction === "them");
  const openPerson = (key: string) => host.navigate({ kind: "person", key });

  return (
    <div className="sc-screen sc-person">
      {back}
      <header className="sc-person-head">
        <Avatar name={p.name} group={p.kind === "group"} large />
        <div>
          <h2>{p.name}</h2>
          <div className="sc-chips">
            {p.sources.map((s) => (
              <span key={s} className="sc-chip">
                <SourceIcon source={s} />
                {sourceLabel(s)}
              </span>
            ))}
            {p.lastContact !== null && <span className="sc-muted">{`Last contact ${dateLabel(p.lastContact * 1000)}`}</span>}
          </div>
        </div>
        <div className="sc-head-actions">
          {channel && (
            <button
              type="button"
              className="sc-button"
              onClick={() => setDialog({ kind: "message", prefill: { personKey: p.key, personName: p.name } })}
            >
              Message
            </button>
          )}
          <button type="button" className="sc-button primary" onClick={() => host.ask(askAboutPerson(p.name))}>
            <Sparkles size={14} aria-hidden="true" />
            {`Ask about ${first}`}
          </button>
        </div>
      </header>

      {reliability && (
        <p className="sc-reliability">
          {reliability.map((part, i) => (
            <span key={i}>
              {i > 0 && " "}
              {part.before}
              <strong>{part.kept}</strong>
              {part.after}
            </span>
          ))}{" "}
          <span className="sc-muted">· last 12 months</span>
        </p>
      )}

      {gate && d.promises.length > 0 && (
        <section>
          <h3>Open between you</h3>
          <ul className="sc-list">
            {mine.map((f) => (
              <PromiseRow key={f.id} promise={f} label="You promised" onChange={fetchDetail} onOpenPerson={openPerson} openDialog={setDialog} />
            ))}
            {theirs.map((f) => (
              <PromiseRow
                key={f.id}
                promise={f}
                label={`${first} promised`}
                onChange={fetchDetail}
                onOpenPerson={openPerson}
                openDialog={setDialog}
              />
            ))}
          </ul>
        </section>
      )}

      {d.upcoming.length > 0 && (
        <section>
          <h3>Coming up</h3>
          <ul className="sc-plain">
            {d.upcoming.map((u, i) => (
              <li key={`${u.path}-${i}`}>
                <Calendar size={14} aria-hidden="true" /> {comingUpLine(u.content, first)}
              </li>
            ))}
          </ul>
        </section>
      )}

      {gate && d.decisions.length > 0 && (
        <section>
          <h3>Decisions</h3>
          <ul className="sc-plain">
            {d.decisions.slice(0, 8).map((f) => (
              <li key={f.id}>
                <bdi>{shownText(f.text)}</bdi> <span className="sc-muted">{`· ${dateLabel(f.ts * 1000)}`}</span>
              </li>
            ))}
          </ul>
        </section>
      )}

      {d.groups.length > 0 && (
        <section>
          <h3>Groups together</h3>
          <div className="sc-chips">
            {d.groups.map((g) => (
              <button key={g} type="button" className="sc-chip" onClick={() => host.openPersonByName(g)}>
                <Avatar name={g} group />
                {g}
              </button>
            ))}
          </div>
        </section>
      )}

      <section>
        <h3>Recent</h3>
        {d.timeline.length === 0 ? (
          <p className="sc-empty">Nothing indexed yet.</p>
        ) : (
          <Timeline items={d.timeline} tagOf={(t) => (t.mention ? "Mentioned" : undefined)} />
        )}
      </section>
      <ScreenDialog request={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
