// The chat view: the open conversation's turns (or the empty chat) above the composer.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../bridge";
import type { NoticeActionId } from "../bridge/records";
import { useFrame } from "../frame/context";
import { useLatest } from "../frame/useLatest";
import { ActionDialogs, type ActionDialog } from "../dialogs";
import { Composer } from "./Composer";
import { EmptyState } from "./EmptyState";
import { runNoticeAction } from "./noticeAction";
import { chatsOf, enabledChunks, type Chat, type EngineId } from "./model";
import { Thread, type ThreadHandle } from "./Thread";
import type { TurnActions } from "./TurnView";
import { useQuestions } from "./useQuestions";
import "./chat.css";

export function ChatScreen() {
  const frame = useFrame();
  const latest = useLatest(frame);
  const thread = useRef<ThreadHandle | null>(null);
  const [dialog, setDialog] = useState<ActionDialog | null>(null);
  const [chats, setChats] = useState<Chat[]>([]);

  const followBottom = useCallback(() => {
    thread.current?.toEnd();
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

  const noticeAction = useCallback((id: NoticeActionId) => runNoticeAction(latest.current, id), [latest]);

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

  const sendComposer = useCallback(() => questions.send(), [questions]);
  const hasTurns = turns.length > 0;
  // The composer is drawn again only when what it shows changes, not for every streamed piece
  // (each piece is a new conversation list, so a new frame). These are the frame's fields it
  // reads; its callbacks are stable.
  const composer = useMemo(
    () => <Composer frame={frame} hasTurns={hasTurns} chats={chats} send={sendComposer} chooseEngine={chooseEngine} />,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [
      frame.composer, frame.engine, frame.aiStatus, frame.health, frame.cloudStatus, frame.indexStatus, frame.narrow,
      frame.prefs.app, frame.running, frame.openSettings, frame.registerComposer, frame.setComposer, frame.setPrefs,
      frame.stopQuestion, hasTurns, chats, sendComposer, chooseEngine,
    ],
  );

  return (
    <div className="chat">
      {open === undefined || turns.length === 0 ? (
        <div className="thread">
          <div className="thread-inner">
            <EmptyState frame={frame} chats={chats} ask={(q) => questions.send(q, "ask")} noticeAction={(id) => void noticeAction(id)} />
          </div>
        </div>
      ) : (
        <Thread
          key={open.id}
          conversationId={open.id}
          turns={turns}
          following={frame.running?.conversationId === open.id}
          ai={frame.aiStatus}
          actions={actions}
          handle={thread}
        />
      )}
      <div className="composer-dock">
        {composer}
      </div>
      <ActionDialogs dialog={dialog} onClose={() => setDialog(null)} />
    </div>
  );
}
