// The sidebar: wordmark, new conversation, views, the grouped conversations and the footer.
import { memo, useMemo, useState } from "react";
import { CalendarDays, Feather, ListChecks, Map, PanelLeftClose, Pin, PinOff, Settings, SquarePen, Sun, Trash2, Users } from "lucide-react";
import { useFrame } from "./context";
import type { Conversation } from "./conversations";
import { groupConversations } from "./groups";
import { shownText } from "../lib/text";
import { footerDot, footerLine, footerTooltip, isBusy } from "./status";
import { litItem, type View } from "./view";
import { here, shortcut } from "../lib/platform";

const VIEW_ITEMS: { kind: "today" | "calendar" | "people" | "topics" | "promises"; label: string; Icon: typeof Sun }[] = [
  { kind: "today", label: "Today", Icon: Sun },
  { kind: "calendar", label: "Calendar", Icon: CalendarDays },
  { kind: "people", label: "People", Icon: Users },
  { kind: "topics", label: "Plans", Icon: Map },
  { kind: "promises", label: "Promises", Icon: ListChecks },
];

interface RowProps {
  conversation: Conversation;
  open: boolean;
  onChoose(id: string): void;
  onPin(id: string): void;
  onDelete(id: string): void;
}

// Rows are memoised by their record, so a streamed piece redraws only its own row.
const ConversationRow = memo(function ConversationRow({ conversation: c, open, onChoose, onPin, onDelete }: RowProps) {
  return (
    <li className={`conv-row${open ? " lit" : ""}`}>
      <button
        type="button"
        className="conv-title"
        title={c.title}
        aria-current={open ? "true" : undefined}
        onClick={() => onChoose(c.id)}
      >
        {shownText(c.title)}
      </button>
      <button
        type="button"
        className="icon-button conv-action"
        title={c.pinned ? "Unpin" : "Pin"}
        aria-label={c.pinned ? "Unpin" : "Pin"}
        aria-pressed={c.pinned}
        onClick={() => onPin(c.id)}
      >
        {c.pinned ? <PinOff size={14} aria-hidden /> : <Pin size={14} aria-hidden />}
      </button>
      <button
        type="button"
        className="icon-button conv-action"
        title="Delete"
        aria-label="Delete"
        onClick={() => onDelete(c.id)}
      >
        <Trash2 size={14} aria-hidden />
      </button>
    </li>
  );
});

export function Sidebar() {
  const f = useFrame();
  const [filter, setFilter] = useState("");
  const showFilter = f.conversations.length > 3;
  const effectiveFilter = showFilter ? filter : "";
  // Groups are measured from today's midnight; a redraw picks up a new day.
  const groups = useMemo(
    () => groupConversations(f.conversations, effectiveFilter, Date.now()),
    [f.conversations, effectiveFilter],
  );
  const lit = litItem(f.view);
  const openId = f.view.kind === "chat" ? f.selectedId : null;
  const busy = isBusy(f.indexStatus);
  const total = f.indexStatus && busy && f.indexStatus.progressTotal > 0 ? f.indexStatus : null;
  const dot = footerDot(f.health, f.engine);

  const go = (kind: View["kind"]) => f.navigate({ kind } as View);

  return (
    <nav className="sidebar" aria-label="Sidebar">
      <div className="wordmark">
        <span className="mark" aria-hidden>
          <Feather size={16} />
        </span>
        <span className="wordmark-text">quillet</span>
        <button
          type="button"
          className="icon-button"
          title="Hide sidebar"
          aria-label="Hide sidebar"
          onClick={() => f.setPrefs("app", { sidebar: false })}
        >
          <PanelLeftClose size={16} aria-hidden />
        </button>
      </div>

      <button
        type="button"
        className={`new-conv${f.view.kind === "chat" && f.selectedId === null ? " lit" : ""}`}
        onClick={() => {
          f.navigate({ kind: "chat" });
          f.newConversation();
        }}
      >
        <SquarePen size={16} aria-hidden />
        <span>New conversation</span>
        <kbd>{shortcut("N")}</kbd>
      </button>

      <ul className="view-items" data-tour="views">
        {VIEW_ITEMS.map(({ kind, label, Icon }) => (
          <li key={kind}>
            <button
              type="button"
              className={`view-item${lit === kind ? " lit" : ""}`}
              aria-current={lit === kind ? "page" : undefined}
              onClick={() => go(kind)}
            >
              <Icon size={16} aria-hidden />
              <span>{label}</span>
              {kind === "promises" && f.badge > 0 && (
                <span className="badge" data-testid="promises-badge">
                  {f.badge}
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>

      {showFilter && (
        <input
          className="filter"
          type="search"
          placeholder="Filter conversations"
          aria-label="Filter conversations"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      )}

      <div className="conv-list">
        {groups.length === 0 ? (
          <p className="conv-empty">
            {effectiveFilter.trim() !== "" ? "No conversations match." : "Your conversations will show up here."}
          </p>
        ) : (
          groups.map((g) => (
            <section key={g.name} className="conv-group" aria-label={g.name}>
              <h2 className="conv-group-name">{g.name}</h2>
              <ul>
                {g.conversations.map((c) => (
                  <ConversationRow
                    key={c.id}
                    conversation={c}
                    open={openId === c.id}
                    onChoose={f.chooseConversation}
                    onPin={f.togglePin}
                    onDelete={f.deleteConversation}
                  />
                ))}
              </ul>
            </section>
          ))
        )}
      </div>

      <div className="sidebar-footer">
        <button
          type="button"
          className="settings-button"
          data-tour="settings"
          title={here(footerTooltip(f.indexStatus))}
          onClick={() => f.openSettings("sources")}
        >
          <Settings size={16} aria-hidden />
          <span className="settings-text">
            <span className="settings-label">Settings</span>
            <span className="settings-status" data-testid="footer-status">
              {footerLine(f.indexStatus, f.health, f.engine)}
            </span>
          </span>
          <span className={`dot dot-${dot}${busy ? " dot-busy" : ""}`} data-testid="footer-dot" data-dot={dot} aria-hidden />
        </button>
        {total && (
          <div className="progress" aria-hidden>
            <div
              className="progress-fill"
              style={{ width: `${Math.min(100, (total.progressDone / total.progressTotal) * 100)}%` }}
            />
          </div>
        )}
      </div>
    </nav>
  );
}
