// The chat view: the open conversation's turns (or the empty chat) above the composer.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { bridge, errorText } from "../bridge";
import type { NoticeActionId } from "../bridge/records";
import { useFrame } from "../frame/context";
import { useLatest } from "../frame/useLatest";
import { ActionDialogs, type ActionDialog } from "../dialogs";
import { Composer } from "./Composer";
import { EmptyState } from "./EmptyState";
import { chatsOf, enabledChunks, type Chat, type EngineId } from "./model";
import { TurnView, type TurnActions } from "./TurnView";
import { useQuestions } from "./useQuestions";
import "./chat.css";

/** How close to its end the thread must be to keep following new text. */
const FOLLOW_PX = 80;

export function ChatScreen() {
  const frame = useFrame();
  const latest = useLatest(frame);
  const thread = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const [dialog, setDialog] = useState<ActionDialog | null>(null);
  const [chats, setChats] = useState<Chat[]>([]);

  const followBottom = useCallback(() => {
    follow.current = true;
  }, []);
  const questions = useQuestions(frame, followBottom);

  const open = frame.selectedId === null ? undefined : frame.conversations.find((c) => c.id === frame.selectedId);
  const turns = open?.turns ?? [];

  // The chats of the scope picker follow the enabled sources' passages.
  const chunks = enabledChunks(frame.indexStatus);
  useEffect(() => {
    if (chunks === 0) {
      setChats([]);
      return;
    }
    let live = true;
    bridge.invoke("list_chats").then(
      (list) => live && setChats(chatsOf(list)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [chunks]);

  // A question handed over from another view is asked once the chat is clear.
  useEffect(() => {
    if (frame.pendingQuestion !== null && frame.selectedId === null && frame.running === null) {
      const q = frame.takePendingQuestion();
      if (q !== null) questions.send(q, "ask");
    }
  }, [frame.pendingQuestion, frame.selectedId, frame.running, frame, questions]);

  useEffect(() => {
    follow.current = true;
  }, [frame.selectedId]);

  useLayoutEffect(() => {
    const el = thread.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [open, frame.selectedId]);

  const onScroll = () => {
    const el = thread.current;
    if (el) follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
  };

  const noticeAction = useCallback(
    async (id: NoticeActionId) => {
      const f = latest.current;
      try {
        switch (id) {
          case "updateMacos":
            await bridge.invoke("open_system_settings", { pane: "softwareUpdate" });
            break;
          case "turnOnAppleIntelligence":
            await bridge.invoke("open_system_settings", { pane: "appleIntelligence" });
            break;
          case "retry":
            f.setAiStatus(await bridge.invoke("ai_status", { refresh: true }));
            break;
          case "downloadModel":
            await f.chooseEngine("local");
            if (f.health?.chat !== true) {
              await bridge.invoke("set_up_chat_model");
              f.openSettings("models");
            }
            break;
          case "useKey":
            if (f.cloudStatus?.provider != null) await f.chooseEngine("cloud");
            else f.openSettings("models");
            break;
        }
      } catch (e) {
        f.showToast(errorText(e));
      }
    },
    [latest],
  );

  const chooseEngine = useCallback(
    (id: EngineId) => {
      if (id === "local") void noticeAction("downloadModel");
      else void latest.current.chooseEngine(id);
    },
    [latest, noticeAction],
  );

  const actions: TurnActions = useMemo(
    () => ({
      send: (text, mode) => questions.send(text, mode),
      askAgain: (id, engine) => questions.askAgain(id, engine),
      decide: (turn, decision) => questions.decide(turn, decision),
      openPerson: (name) => void questions.openPersonByName(name),
      openDialog: setDialog,
    }),
    [questions],
  );

  return (
    <div className="chat">
      <div className="thread" ref={thread} onScroll={onScroll}>
        <div className="thread-inner">
          {turns.length === 0 ? (
            <EmptyState frame={frame} chats={chats} ask={(q) => questions.send(q, "ask")} noticeAction={(id) => void noticeAction(id)} />
          ) : (
            turns.map((t, i) => <TurnView key={t.id} turn={t} isLast={i === turns.length - 1} ai={frame.aiStatus} actions={actions} />)
          )}
        </div>
      </div>
      <div className="composer-dock">
        <Composer frame={frame} hasTurns={turns.length > 0} chats={chats} send={() => questions.send()} chooseEngine={chooseEngine} />
      </div>
      <ActionDialogs dialog={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
