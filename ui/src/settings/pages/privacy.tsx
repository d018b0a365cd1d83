// Privacy: what a cloud model may read, the conversations never shared, and the record of what
// was sent (Shared history).
import { ChevronDown, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { dateLabel } from "../../answer/display";
import { bridge, errorText, type SharedEntry, type SharingRules, type StoredConversation } from "../../bridge";
import type { PageProps } from "../page";
import { Head, Row, Section, Toggle, useAlive, useConfirm } from "../parts";
import {
  chatsOfSharedSources,
  CLEAR_HISTORY,
  neverShareText,
  pickerRows,
  sharedCount,
  sharedLine,
  shareRows,
  toggled,
} from "./privacyRules";
import { here } from "../../lib/platform";

const LOG_LIMIT = 200;

export function PrivacyPage({ host, open }: PageProps) {
  const [rules, setRules] = useState<SharingRules | null>(null);
  const [logSize, setLogSize] = useState<number | null>(null);
  const [chats, setChats] = useState<StoredConversation[]>([]);
  const [expanded, setExpanded] = useState(false);
  const [filter, setFilter] = useState("");
  const alive = useAlive();
  const findRef = useRef<HTMLInputElement>(null);

  const readRules = () =>
    bridge.invoke("sharing_rules", {}).then(
      (r) => alive.current && setRules(r),
      (e) => host.toast(errorText(e)),
    );

  useEffect(() => {
    void readRules();
    bridge.invoke("shared_log", { limit: LOG_LIMIT }).then(
      (l) => alive.current && setLogSize(l.length),
      () => {},
    );
    // The chats of other applications, for the private-conversation picker; none on a failure.
    bridge.invoke("list_chats", {}).then(
      (c) => alive.current && setChats(c),
      () => {},
    );
    // Fetched once per opening: the page is rebuilt each time it opens.
  }, []);

  useEffect(() => {
    if (expanded) findRef.current?.focus();
  }, [expanded]);

  const change = async (next: SharingRules) => {
    setRules(next);
    try {
      await bridge.invoke("set_sharing_rules", { rules: next });
    } catch (e) {
      host.toast(errorText(e));
      // The back end keeps the old rules when a save fails: show the ones in force, not the
      // unsaved change.
      if (alive.current) void readRules();
    }
  };

  const noCloud = !host.cloud?.provider && !host.ai?.privateCloud.available;
  const privateCandidates = rules ? chatsOfSharedSources(chats, rules) : [];
  const picker = rules ? pickerRows(chats, rules, filter) : [];

  return (
    <div className="set-page-body">
      <Head
        title="Privacy"
        line="Everything is read and indexed on this Mac. Here you choose what a cloud model may see, Apple Private Cloud included."
      />
      {noCloud && (
        <div className="set-box set-box-notice">
          <p>{here("No cloud model is connected, so nothing leaves this Mac. These rules apply once you connect one.")}</p>
          <div className="set-buttons">
            <button type="button" className="set-button" onClick={() => open({ id: "models" })}>
              Connect a cloud model
            </button>
          </div>
        </div>
      )}
      {rules && (
        <>
          <Section
            title="Cloud models can read"
            footer="Only the few passages a question needs are sent, never a whole source. Sources that are off are answered on this Mac."
          >
            {shareRows(host.index, rules).map((r) => (
              <Row key={r.id} label={r.name}>
                <Toggle
                  checked={r.on}
                  label={`Let cloud models read ${r.name}`}
                  onChange={(on) => void change({ ...rules, sharedSources: toggled(rules.sharedSources, r.id, on) })}
                />
              </Row>
            ))}
          </Section>
          {privateCandidates.length > 0 && (
            <Section title="Private conversations" footer="Private conversations are always answered on this Mac, even when their app is shared.">
              <button type="button" className="set-row set-expand" aria-expanded={expanded} onClick={() => setExpanded((x) => !x)}>
                <span className="set-row-text">
                  <span className="set-row-label">Never share</span>
                  <span className="set-row-desc">{neverShareText(rules.privateChats.length)}</span>
                </span>
                {expanded ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
              </button>
              {expanded && (
                <div className="set-picker">
                  <input
                    ref={findRef}
                    className="set-input"
                    type="search"
                    placeholder="Find a conversation"
                    aria-label="Find a conversation"
                    value={filter}
                    onChange={(e) => setFilter(e.target.value)}
                  />
                  {picker.length === 0 ? (
                    <p className="set-muted">No matches</p>
                  ) : (
                    <ul className="set-picker-list">
                      {picker.map((c) => (
                        <li key={c.prefix}>
                          <label className="set-check">
                            <input
                              type="checkbox"
                              checked={rules.privateChats.includes(c.prefix)}
                              onChange={(e) =>
                                void change({ ...rules, privateChats: toggled(rules.privateChats, c.prefix, e.target.checked) })
                              }
                            />
                            <span>{c.name}</span>
                          </label>
                        </li>
                      ))}
                    </ul>
                  )}
                </div>
              )}
            </Section>
          )}
          <Section>
            <Row label="Ask before sharing" description="Show what will be sent and confirm before each question goes to the cloud.">
              <Toggle
                checked={rules.confirmBeforeSending}
                label="Ask before sharing"
                onChange={(on) => void change({ ...rules, confirmBeforeSending: on })}
              />
            </Row>
            <button type="button" className="set-row set-expand" onClick={() => open({ id: "history" })}>
              <span className="set-row-text">
                <span className="set-row-label">Shared history</span>
                <span className="set-row-desc">Every question and passage sent to a cloud model.</span>
              </span>
              <span className="set-value">{logSize === null ? "" : sharedCount(logSize)}</span>
              <ChevronRight aria-hidden size={14} />
            </button>
          </Section>
        </>
      )}
    </div>
  );
}

export function HistoryPage({ host }: PageProps) {
  const [entries, setEntries] = useState<SharedEntry[] | null>(null);
  const [openRow, setOpenRow] = useState<number | null>(null);
  const confirm = useConfirm();
  const alive = useAlive();

  useEffect(() => {
    bridge.invoke("shared_log", { limit: LOG_LIMIT }).then(
      (l) => alive.current && setEntries(l),
      (e) => host.toast(errorText(e)),
    );
    // Fetched once per opening: the page is rebuilt each time it opens.
  }, []);

  const clear = async () => {
    if (!(await confirm(CLEAR_HISTORY))) return;
    try {
      await bridge.invoke("clear_shared_log", {});
      if (alive.current) {
        setEntries([]);
        setOpenRow(null);
      }
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  return (
    <div className="set-page-body">
      <Head title="Shared history" line="Every question and passage that was sent to a cloud model, newest first." />
      {entries !== null && entries.length === 0 && <p className="set-muted">Nothing has been shared with a cloud model.</p>}
      {entries !== null && entries.length > 0 && (
        <Section>
          {entries.map((e, i) => (
            <div key={i} className="set-history">
              <button type="button" className="set-row set-expand" aria-expanded={openRow === i} onClick={() => setOpenRow(openRow === i ? null : i)}>
                <span className="set-row-text">
                  <span className="set-row-label">{e.question}</span>
                  <span className="set-row-desc">{sharedLine(e, (ms) => dateLabel(ms))}</span>
                </span>
                {openRow === i ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
              </button>
              {openRow === i && (
                <div className="set-passages">
                  {e.passages.map((p, j) => (
                    <div key={j} className="set-passage">
                      <strong>{p.heading}</strong>
                      <p>{p.text}</p>
                    </div>
                  ))}
                </div>
              )}
            </div>
          ))}
        </Section>
      )}
      <Section danger>
        <Row label="Clear shared history" description="Deletes this record from this Mac.">
          <button
            type="button"
            className="set-button set-button-danger"
            disabled={entries !== null && entries.length === 0}
            onClick={() => void clear()}
          >
            Clear…
          </button>
        </Row>
      </Section>
    </div>
  );
}
