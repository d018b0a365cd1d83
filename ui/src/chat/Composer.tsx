// The composer at the foot of the chat: the question field, the mode tabs, "Look in", "Answer
// with", the Reason toggle, and the send or stop button.
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import * as Popover from "@radix-ui/react-popover";
import { ArrowUp, Brain, Check, ChevronDown, Cpu, FileText, Layers, Search, Sparkles, Square, User } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { FrameApi } from "../frame/context";
import type { Scope, TurnMode } from "../frame/conversations";
import { dateLabel } from "../answer/display";
import { SourceIcon } from "../answer/SourceIcon";
import { chatLabels, engineChip, engineList, filterChats, placeholder, sameScope, scopeLabel, scopeSources, sourceChosen, type Chat, type EngineId } from "./model";
import { appleModelsHere, here } from "../lib/platform";

export interface ComposerProps {
  frame: FrameApi;
  hasTurns: boolean;
  chats: readonly Chat[];
  send(): void;
  chooseEngine(id: EngineId): void;
}

const MAX_HEIGHT = 200;

function ScopeIcon({ scope }: { scope: Scope }) {
  switch (scope.kind) {
    case "all":
      return <Layers size={14} aria-hidden="true" />;
    case "notes":
      return <FileText size={14} aria-hidden="true" />;
    case "whatsapp":
      return <SourceIcon source="whatsapp" />;
    case "source":
      return <SourceIcon source={scope.id} />;
    case "chat":
      return <User size={14} aria-hidden="true" />;
  }
}

function LookIn({ frame, chats }: { frame: FrameApi; chats: readonly Chat[] }) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const filterRef = useRef<HTMLInputElement>(null);
  const scope = frame.composer.scope;
  const choose = (s: Scope) => {
    frame.setComposer({ scope: s });
    setOpen(false);
    setFilter("");
  };
  const item = (key: string, s: Scope, label: string, on: boolean, icon: React.ReactNode, extra?: string) => (
    <button key={key} type="button" aria-pressed={on} className={`pick${on ? " on" : ""}`} onClick={() => choose(s)}>
      {icon}
      <span className="pick-label">{label}</span>
      {extra !== undefined && <span className="pick-detail">{extra}</span>}
      {on && <Check size={14} aria-hidden="true" />}
    </button>
  );
  // Conversations of the same name are told apart by their number, address or app.
  const labels = useMemo(() => chatLabels(chats), [chats]);
  const shown = filterChats(chats, filter);
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (!o) setFilter("");
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" data-tour="scope" className={`chip-button${scope.kind !== "all" ? " on" : ""}`} aria-label={`Look in: ${scopeLabel(scope)}`}>
          <ScopeIcon scope={scope} />
          <span>{scopeLabel(scope)}</span>
          <ChevronDown size={12} aria-hidden="true" />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover"
          side="top"
          align="start"
          sideOffset={6}
          aria-label="Look in"
          onOpenAutoFocus={(e) => {
            if (filterRef.current) {
              e.preventDefault();
              filterRef.current.focus();
            }
          }}
        >
          <p className="popover-title">Look in</p>
          <div className="pick-list">
            {item("all", { kind: "all" }, "All sources", scope.kind === "all", <Layers size={14} aria-hidden="true" />)}
            {item("notes", { kind: "notes" }, "Documents", scope.kind === "notes", <FileText size={14} aria-hidden="true" />)}
            {scopeSources(frame.indexStatus).map((s) =>
              item(`s:${s.id}`, { kind: "source", id: s.id, name: s.name }, s.name, sourceChosen(scope, s.id), <SourceIcon source={s.id} />),
            )}
          </div>
          {chats.length > 0 && (
            <>
              <p className="popover-title">One person or group</p>
              <input
                ref={filterRef}
                className="popover-filter"
                aria-label="Find someone…"
                placeholder="Find someone…"
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
              <div className="pick-list people">
                {shown.length === 0 ? (
                  <p className="pick-empty">No one matches.</p>
                ) : (
                  shown.map((c) =>
                    item(
                      `c:${c.id}`,
                      { kind: "chat", id: c.id, name: labels.get(c.id) ?? c.name },
                      labels.get(c.id) ?? c.name,
                      sameScope(scope, { kind: "chat", id: c.id, name: c.name }),
                      <SourceIcon source={c.source} />,
                      dateLabel(c.lastActive * 1000),
                    ),
                  )
                )}
              </div>
            </>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function AnswerWith({ frame, chooseEngine }: { frame: FrameApi; chooseEngine(id: EngineId): void }) {
  const inputs = { ai: frame.aiStatus, health: frame.health, cloud: frame.cloudStatus, chat: frame.chatModel };
  const list = engineList(inputs).filter((e) => appleModelsHere || e.id !== "apple");
  const chip = engineChip(frame.engine, list, frame.cloudStatus);
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" data-tour="model" className="chip-button" title={here(chip.title)} aria-label={`Answer with: ${chip.label}`}>
          <Cpu size={14} aria-hidden="true" />
          <span>{chip.label}</span>
          <ChevronDown size={12} aria-hidden="true" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="popover menu" side="top" align="start" sideOffset={6} aria-label="Answer with">
          <DropdownMenu.Label className="popover-title">Answer with</DropdownMenu.Label>
          {list.map((e) => (
            <DropdownMenu.Item key={e.id} className="pick" disabled={!e.selectable} onSelect={() => chooseEngine(e.id)}>
              {e.reason === undefined ? (
                <span className="pick-label">{e.label}</span>
              ) : (
                <span className="pick-main">
                  <span className="pick-label">{e.label}</span>
                  <span className="pick-reason">{here(e.reason)}</span>
                </span>
              )}
              <span className="pick-detail">{here(e.detail)}</span>
              {frame.engine === e.id && <Check size={14} aria-hidden="true" />}
            </DropdownMenu.Item>
          ))}
          {frame.cloudStatus?.provider == null && (
            <DropdownMenu.Item className="pick" onSelect={() => frame.openSettings("models")}>
              <span className="pick-label">Connect a cloud model…</span>
            </DropdownMenu.Item>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function ModeTabs({ mode, setMode }: { mode: TurnMode; setMode(m: TurnMode): void }) {
  const refs = { ask: useRef<HTMLButtonElement>(null), search: useRef<HTMLButtonElement>(null) };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowLeft" || e.key === "ArrowRight" || e.key === "Home" || e.key === "End") {
      e.preventDefault();
      const next: TurnMode = e.key === "Home" ? "ask" : e.key === "End" ? "search" : mode === "ask" ? "search" : "ask";
      setMode(next);
      refs[next].current?.focus();
    }
  };
  const tab = (m: TurnMode, label: string, icon: React.ReactNode) => (
    <button
      ref={refs[m]}
      type="button"
      role="tab"
      aria-selected={mode === m}
      tabIndex={mode === m ? 0 : -1}
      className={`mode-tab${mode === m ? " on" : ""}`}
      onClick={() => setMode(m)}
      onKeyDown={onKey}
    >
      {icon}
      {label}
    </button>
  );
  return (
    <div role="tablist" aria-label="Mode" className="mode-tabs">
      {tab("ask", "Ask", <Sparkles size={14} aria-hidden="true" />)}
      {tab("search", "Search", <Search size={14} aria-hidden="true" />)}
    </div>
  );
}

export function Composer({ frame, hasTurns, chats, send, chooseEngine }: ComposerProps) {
  const area = useRef<HTMLTextAreaElement | null>(null);
  const { mode, text } = frame.composer;
  const running = frame.running !== null;

  const measure = useCallback(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
  }, []);
  useLayoutEffect(measure, [text, measure]);
  useEffect(() => {
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [measure]);

  const register = frame.registerComposer;
  const setRef = useCallback(
    (el: HTMLTextAreaElement | null) => {
      area.current = el;
      register(el);
    },
    [register],
  );

  const showReason = mode === "ask" && frame.engine === "local";
  return (
    <div className="composer" data-tour="composer">
      <textarea
        ref={setRef}
        className="composer-input"
        rows={1}
        aria-label="Question"
        placeholder={placeholder(mode, hasTurns)}
        value={text}
        onChange={(e) => frame.setComposer({ text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="composer-bar">
        <ModeTabs mode={mode} setMode={(m) => frame.setComposer({ mode: m })} />
        <LookIn frame={frame} chats={chats} />
        {mode === "ask" && <AnswerWith frame={frame} chooseEngine={chooseEngine} />}
        {showReason && (
          <button
            type="button"
            className={`chip-button${frame.prefs.app.think ? " on" : ""}`}
            aria-pressed={frame.prefs.app.think}
            title="Let the model reason first: better on hard questions, but several times slower"
            onClick={() => frame.setPrefs("app", (a) => ({ think: !a.think }))}
          >
            <Brain size={14} aria-hidden="true" />
            Reason
          </button>
        )}
        <span className="composer-spacer" />
        {!frame.narrow && <span className="composer-hint">↵ send · ⇧↵ new line</span>}
        {running ? (
          <button type="button" className="send-button stop" title="Stop (Esc)" aria-label="Stop (Esc)" onClick={frame.stopQuestion}>
            <Square size={14} aria-hidden="true" />
          </button>
        ) : (
          <button type="button" className="send-button" title="Send" aria-label="Send" disabled={text.trim() === ""} onClick={send}>
            <ArrowUp size={16} aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}

