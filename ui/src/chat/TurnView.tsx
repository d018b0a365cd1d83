// One turn of the open conversation: question, share and consent bars, progress lines, reasoning,
// answer, error, search results, sources, people, actions, route, suggested action, follow-ups.
import {
  Bell,
  Calendar,
  Check,
  Cloud,
  Copy,
  Lock,
  MessageSquare,
  RotateCcw,
  Search,
  Sparkles,
  Telescope,
} from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge";
import type { AiStatus, SuggestedAction } from "../bridge/records";
import type { Turn } from "../frame/conversations";
import { AnswerText } from "../answer/AnswerText";
import { elapsed, initials, passageTitle } from "../answer/display";
import { SourceCard } from "../answer/SourceCard";
import { SourceIcon } from "../answer/SourceIcon";
import { withoutCitations } from "../answer/text";
import type { ActionDialog } from "../dialogs";
import { cardButton, eventCardLine, eventPrefillOf, NO_REMINDERS, reminderCardLine } from "../dialogs/rules";
import {
  CONSENT_TEXT,
  deeperOffered,
  errorHint,
  isRunning,
  metaSuffix,
  peopleOf,
  routeTag,
  scopeLabel,
  shareQuestion,
  sourcesSummary,
} from "./model";
import { apps, here } from "../lib/platform";

export interface TurnActions {
  send(text: string, mode: "ask" | "search"): void;
  askAgain(turnId: string, engine?: string): void;
  decide(turn: Turn, decision: "share" | "local"): void;
  openPerson(name: string): void;
  openDialog(dialog: ActionDialog): void;
}

export interface TurnViewProps {
  turn: Turn;
  isLast: boolean;
  ai: AiStatus | null;
  actions: TurnActions;
}

/** The current time, refreshed every `ms` while `on`. */
function useNow(on: boolean, ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [on, ms]);
  return on ? now : Date.now();
}

function Shimmer({ text }: { text: string }) {
  return <p className="shimmer">{text}</p>;
}

function ActionCard({ action, open }: { action: SuggestedAction; open: (d: ActionDialog) => void }) {
  let icon;
  let title: string;
  let line: string;
  let dialog: ActionDialog;
  switch (action.kind) {
    case "event":
      icon = <Calendar size={16} aria-hidden="true" />;
      title = action.title;
      line = eventCardLine(action);
      dialog = { kind: "calendar", prefill: eventPrefillOf(action) };
      break;
    case "reminder":
      icon = <Bell size={16} aria-hidden="true" />;
      title = action.title;
      line = apps.reminders ? reminderCardLine(action) : here(NO_REMINDERS);
      dialog = { kind: "reminder", prefill: { title: action.title, due: action.due, notes: action.notes } };
      break;
    case "message":
      icon = <MessageSquare size={16} aria-hidden="true" />;
      title = `Message ${action.personName}`;
      line = action.instruction;
      dialog = {
        kind: "message",
        prefill: { personKey: action.personKey, personName: action.personName, instruction: action.instruction === "" ? null : action.instruction },
      };
      break;
  }
  return (
    <div className="action-card">
      <span className="action-icon">{icon}</span>
      <span className="action-texts">
        <span className="action-title">{title}</span>
        {line !== "" && <span className="action-line">{line}</span>}
      </span>
      <button type="button" className="btn" disabled={action.kind === "reminder" && !apps.reminders} onClick={() => open(dialog)}>
        {cardButton(action)}
      </button>
    </div>
  );
}

export const TurnView = memo(function TurnView({ turn, isLast, ai, actions }: TurnViewProps) {
  const [showSources, setShowSources] = useState(false);
  const [highlighted, setHighlighted] = useState<number | null>(null);
  const [copied, setCopied] = useState(false);
  const cards = useRef(new Map<number, HTMLDivElement>());
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const running = isRunning(turn);
  const now = useNow(turn.status === "streaming" || turn.status === "retrieving", 200);
  const search = turn.mode === "search";
  const barOpen = turn.confirm !== undefined || turn.consent !== undefined;

  useEffect(
    () => () => {
      clearTimeout(highlightTimer.current);
      clearTimeout(copyTimer.current);
    },
    [],
  );

  const titleOf = useCallback((n: number) => {
    const hit = turn.hits[n - 1];
    return hit ? passageTitle(hit) : undefined;
  }, [turn.hits]);

  const onCite = useCallback(
    (n: number) => {
      if (!turn.hits[n - 1]) return;
      setShowSources(true);
      setHighlighted(n);
      clearTimeout(highlightTimer.current);
      highlightTimer.current = setTimeout(() => setHighlighted(null), 1600);
      requestAnimationFrame(() => cards.current.get(n)?.scrollIntoView({ behavior: "smooth", block: "nearest" }));
    },
    [turn.hits],
  );

  const copy = () => {
    bridge.writeClipboard(withoutCitations(turn.answer)).then(
      () => {
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 1400);
      },
      () => undefined,
    );
  };

  const tag = routeTag(turn.route);
  const finished = !running;
  const hasAnswer = turn.answer.trim() !== "";
  const people = !search && finished && hasAnswer ? peopleOf(turn.hits) : [];
  const summary = sourcesSummary(turn.hits);

  return (
    <section className="turn" data-turn={turn.id} data-status={turn.status}>
      <div className="question-row">
        <div className="question-bubble">
          <span className="question-text">{turn.question}</span>
          {(search || turn.scope.kind !== "all") && (
            <span className="question-tags">
              {search && <span className="tag">Search</span>}
              {turn.scope.kind !== "all" && <span className="tag">{scopeLabel(turn.scope)}</span>}
            </span>
          )}
        </div>
      </div>

      <div className="reply">
        <span className="avatar" aria-hidden="true">
          {search ? <Search size={14} /> : <Sparkles size={14} />}
        </span>
        <div className="reply-body">
          {turn.rewritten !== undefined && (
            <p className="rewritten" title="Your follow-up, as it was searched">
              <Search size={12} aria-hidden="true" />
              {`Searched for “${turn.rewritten}”`}
            </p>
          )}

          {turn.confirm !== undefined && (
            <div className="share-bar" role="group" aria-label="Share passages">
              <span className="bar-text">{shareQuestion(turn.confirm.count, turn.confirm.label)}</span>
              <button type="button" className="btn" onClick={() => setShowSources((s) => !s)}>Review</button>
              <button type="button" className="btn" onClick={() => actions.decide(turn, "local")}>{here("Keep on Mac")}</button>
              <button type="button" className="btn primary" onClick={() => actions.decide(turn, "share")}>Share</button>
            </div>
          )}
          {turn.consent !== undefined && (
            <div className="share-bar" role="group" aria-label="Apple Private Cloud">
              <span className="bar-text">{here(CONSENT_TEXT)}</span>
              <button type="button" className="btn" onClick={() => setShowSources((s) => !s)}>Review</button>
              <button type="button" className="btn" onClick={() => actions.decide(turn, "local")}>{here("Keep on Mac")}</button>
              <button type="button" className="btn primary" onClick={() => actions.decide(turn, "share")}>Continue</button>
            </div>
          )}

          {turn.status === "retrieving" && !barOpen && <Shimmer text={search ? "Searching…" : "Reading your sources…"} />}

          {!search && (
            <>
              {turn.thinking.trim() !== "" && (
                <details className="reasoning" open={running && !hasAnswer ? true : undefined}>
                  <summary>{running && !hasAnswer ? "Thinking…" : "Reasoned"}</summary>
                  <div className="reasoning-body">{turn.thinking.trim()}</div>
                </details>
              )}
              {turn.status === "streaming" && !hasAnswer && turn.thinking === "" && !barOpen && (
                <Shimmer text="Writing the answer…" />
              )}
              {turn.answer !== "" && (
                <AnswerText answer={turn.answer} streaming={turn.status === "streaming"} titleOf={titleOf} onCite={onCite} />
              )}
              {turn.answer === "" && turn.status === "streaming" && turn.thinking !== "" && <span className="caret" aria-hidden="true" />}
              {turn.status === "stopped" && <p className="stopped">Stopped.</p>}
              {finished && turn.notice !== undefined && (
                <p className="turn-notice">
                  <Lock size={12} aria-hidden="true" />
                  {turn.notice}
                </p>
              )}
            </>
          )}

          {turn.status === "error" && (
            <div className="error-box" role="alert">
              <p className="error-title">Something went wrong.</p>
              <p className="error-hint">{errorHint(turn.error ?? "")}</p>
              <button type="button" className="btn" onClick={() => actions.askAgain(turn.id)}>
                <RotateCcw size={14} aria-hidden="true" />
                Try again
              </button>
            </div>
          )}

          {search && turn.status !== "retrieving" && turn.status !== "error" && (
            <div className="search-results">
              <p className="match-count">
                {turn.hits.length === 0
                  ? "No matches. Try different words, or look in all sources."
                  : `${turn.hits.length} ${turn.hits.length === 1 ? "match" : "matches"}`}
              </p>
              {turn.hits.map((h, i) => (
                <SourceCard key={i} passage={h} />
              ))}
              {turn.hits.length > 0 && (
                <button type="button" className="btn" onClick={() => actions.send(turn.question, "ask")}>
                  <Sparkles size={14} aria-hidden="true" />
                  Get an answer from these instead
                </button>
              )}
            </div>
          )}

          {!search && turn.hits.length > 0 && (
            <div className="sources">
              <button type="button" className="sources-toggle" aria-expanded={showSources} onClick={() => setShowSources((s) => !s)}>
                <span className="sources-icons" aria-hidden="true">
                  {turn.hits.slice(0, 4).map((h, i) => (
                    <SourceIcon key={i} source={h.source} size={12} />
                  ))}
                </span>
                <span className="sources-count">{summary.count}</span>
                <span aria-hidden="true">·</span>
                <span className="sources-titles">{summary.titles}</span>
              </button>
              {showSources && (
                <div className="source-list">
                  {turn.hits.map((h, i) => (
                    <SourceCard
                      key={i}
                      ref={(el) => {
                        if (el) cards.current.set(i + 1, el);
                        else cards.current.delete(i + 1);
                      }}
                      passage={h}
                      number={i + 1}
                      highlighted={highlighted === i + 1}
                    />
                  ))}
                </div>
              )}
            </div>
          )}

          {people.length > 0 && (
            <div className="people-chips">
              {people.map((name) => (
                <button key={name} type="button" className="chip person-chip" title={`Open ${name}`} onClick={() => actions.openPerson(name)}>
                  <span className="chip-initials" aria-hidden="true">{initials(name)}</span>
                  {name}
                </button>
              ))}
            </div>
          )}

          {!search && finished && hasAnswer && (
            <div className="action-row">
              <button type="button" className="icon-button" title="Copy answer" aria-label="Copy answer" onClick={copy}>
                {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              </button>
              <button type="button" className="icon-button" title="Ask again" aria-label="Ask again" onClick={() => actions.askAgain(turn.id)}>
                <RotateCcw size={14} aria-hidden="true" />
              </button>
              {deeperOffered(turn, ai) && (
                <button
                  type="button"
                  className="btn small"
                  title="Ask again with Apple Private Cloud, which can read more of your sources"
                  onClick={() => actions.askAgain(turn.id, "privateCloud")}
                >
                  <Telescope size={14} aria-hidden="true" />
                  Deeper answer
                </button>
              )}
              <span className="meta">
                {tag &&
                  (tag.showsSources ? (
                    <button type="button" className="route-tag" title={here(tag.title)} onClick={() => setShowSources(true)}>
                      <Cloud size={12} aria-hidden="true" />
                      {here(tag.text)}
                    </button>
                  ) : (
                    <span className="route-tag" title={here(tag.title)}>
                      {tag.icon === "cloud" ? <Cloud size={12} aria-hidden="true" /> : <Lock size={12} aria-hidden="true" />}
                      {here(tag.text)}
                    </span>
                  ))}
                {`${tag ? " · " : ""}${elapsed((turn.finishedAt ?? now) - turn.startedAt)}${metaSuffix(turn)}`}
              </span>
            </div>
          )}

          {running && turn.status === "streaming" && <p className="meta elapsed">{elapsed(now - turn.startedAt)}</p>}

          {turn.status === "done" && turn.action !== undefined && <ActionCard action={turn.action} open={actions.openDialog} />}

          {isLast && turn.status === "done" && !search && (
            turn.followups === undefined ? (
              <Shimmer text="Thinking of follow-ups…" />
            ) : (
              turn.followups.length > 0 && (
                <div className="followups">
                  {turn.followups.map((q, i) => (
                    <button key={i} type="button" className="followup" onClick={() => actions.send(q, "ask")}>
                      {q}
                    </button>
                  ))}
                </div>
              )
            )
          )}
        </div>
      </div>
    </section>
  );
});
