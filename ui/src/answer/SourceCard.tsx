// One passage or excerpt: a head that opens and closes it, a body (chat lines as bubbles), and
// when open a button that opens the source's own application or file.
import { forwardRef, memo, useState } from "react";
import { bridge } from "../bridge";
import { failureText, openFailure } from "../dialogs/rules";
import { apps } from "../lib/platform";
import { excerptText, shownText } from "../lib/text";
import { chatLines } from "./chatLines";
import { clockOfText, matchFigure, passageTitle, sourceLabel, subLine, type PassageLike } from "./display";
import { SourceIcon } from "./SourceIcon";
import "./answer.css";

export interface SourceCardProps {
  passage: PassageLike;
  /** Shown as a badge. */
  number?: number;
  highlighted?: boolean;
  openAtFirst?: boolean;
  noMatch?: boolean;
  tag?: string;
}

const OPEN_LABELED = new Set(["whatsapp", "imessage", "mail", "calendar", "reminders"]);

function openLabel(source: string): string {
  if (source === "notes") return "Open file";
  return `Open ${OPEN_LABELED.has(source) ? sourceLabel(source) : "note"}`;
}

export const SourceCard = memo(
  forwardRef<HTMLDivElement, SourceCardProps>(function SourceCard(
    { passage, number, highlighted = false, openAtFirst = false, noMatch = false, tag },
    ref,
  ) {
    const [open, setOpen] = useState(openAtFirst);
    const [openError, setOpenError] = useState<string | null>(null);
    const isChat = passage.source === "whatsapp" || passage.source === "imessage";
    const messages = isChat ? chatLines(passage.content) : [];
    const shown = open ? messages : messages.slice(-3);

    return (
      <div ref={ref} className={`source-card${highlighted ? " highlighted" : ""}${open ? " open" : ""}`} data-number={number}>
        <button type="button" className="source-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {number !== undefined && <span className="source-badge">{number}</span>}
          <SourceIcon source={passage.source} />
          <span className="source-titles">
            <span className="source-title">{shownText(passageTitle(passage))}</span>
            <span className="source-sub">{shownText(subLine(passage))}</span>
          </span>
          {tag !== undefined && <span className="source-tag">{tag}</span>}
          {!noMatch && (
            <span className="source-match" title="How closely this matches your question">
              {`${matchFigure(passage.distance)}%`}
            </span>
          )}
        </button>
        {messages.length > 0 ? (
          <div className="source-body bubbles">
            {shown.map((m, i) => (
              <div key={i} className={`bubble${m.sender === "Me" ? " own" : ""}`}>
                {m.sender !== "Me" && <span className="bubble-sender">{shownText(m.sender)}</span>}
                <span className="bubble-text">{shownText(m.text)}</span>
                <span className="bubble-time">{clockOfText(m.time)}</span>
              </div>
            ))}
            {!open && messages.length > 3 && (
              <button type="button" className="link" onClick={() => setOpen(true)}>
                {`Show all ${messages.length} messages`}
              </button>
            )}
          </div>
        ) : (
          <div className={`source-body text${open ? "" : " clamped"}`} onClick={() => !open && setOpen(true)}>
            {excerptText(passage.content)}
          </div>
        )}
        {open && apps.opensSource(passage.source) && (
          <div className="source-actions">
            <button
              type="button"
              className="btn small"
              onClick={() => {
                setOpenError(null);
                bridge.invoke("open_note", { path: passage.path }).catch((e: unknown) => {
                  // A file that did not open is still there: the message says where.
                  setOpenError(passage.source === "notes" ? openFailure(e, passage.path) : failureText(e));
                });
              }}
            >
              {openLabel(passage.source)}
            </button>
            {openError !== null && (
              <p className="source-open-error" role="alert">
                {openError}
              </p>
            )}
          </div>
        )}
      </div>
    );
  }),
);
