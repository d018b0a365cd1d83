// The chat before a conversation has turns: suggestions, people to ask about, the privacy line
// and the answer-engine notice.
import { Feather, Lock, X } from "lucide-react";
import type { FrameApi } from "../frame/context";
import type { NoticeActionId } from "../bridge/records";
import { nothingIndexed, peopleAmong, privacyLine, sameScope, suggestions, type Chat } from "./model";
import { here, offered } from "../lib/platform";

export interface EmptyStateProps {
  frame: FrameApi;
  chats: readonly Chat[];
  ask(question: string): void;
  noticeAction(id: NoticeActionId): void;
}

export function EmptyState({ frame, chats, ask, noticeAction }: EmptyStateProps) {
  const empty = nothingIndexed(frame.indexStatus);
  const notice = frame.aiStatus?.plan.notice ?? null;
  const showNotice = notice !== null && (notice.blocking || frame.prefs.app.aiNoteDismissed !== true);
  return (
    <div className="empty-chat">
      <span className="empty-mark" aria-hidden="true">
        <Feather size={28} />
      </span>
      <h2 className="empty-title">Ask Quillet</h2>
      <p className="empty-line">{here("Your documents, messages, email and calendar stay safely on this Mac.")}</p>

      {empty ? (
        <div className="empty-nothing">
          <p>Nothing is indexed yet. Add a source to get started.</p>
          <button type="button" className="btn primary" onClick={() => frame.openSettings("sources")}>
            Add notes or WhatsApp
          </button>
        </div>
      ) : (
        <div className="suggestions">
          {suggestions(frame.indexStatus, chats).map((q) => (
            <button key={q} type="button" className="suggestion" onClick={() => ask(q)}>
              {q}
            </button>
          ))}
        </div>
      )}

      {chats.length > 0 && (
        <div className="ask-about">
          <p className="ask-about-title">Ask about someone</p>
          <div className="chips">
            {peopleAmong(chats).slice(0, 6).map((c) => {
              const scope = { kind: "chat" as const, id: c.id, name: c.name };
              const on = sameScope(frame.composer.scope, scope);
              return (
                <button
                  key={c.id}
                  type="button"
                  className={`chip${on ? " on" : ""}`}
                  aria-pressed={on}
                  onClick={() => {
                    frame.setComposer({ scope });
                    frame.focusComposer();
                  }}
                >
                  {c.name}
                </button>
              );
            })}
          </div>
        </div>
      )}

      <p className="privacy-line">
        <Lock size={12} aria-hidden="true" />
        {here(privacyLine(frame.engine, frame.cloudStatus, frame.aiStatus))}
      </p>

      {showNotice && notice && (
        <div className="engine-notice" role="note">
          <span className="notice-text">{notice.text}</span>
          {notice.actions.filter((a) => offered(a.id)).map((a) => (
            <button key={a.id} type="button" className="link" onClick={() => noticeAction(a.id)}>
              {a.label}
            </button>
          ))}
          {!notice.blocking && (
            <button
              type="button"
              className="icon-button"
              title="Dismiss"
              aria-label="Dismiss"
              onClick={() => frame.setPrefs("app", { aiNoteDismissed: true })}
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
      )}
    </div>
  );
}
