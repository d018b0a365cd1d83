// The road of a question on the interface's side: sending, running an Ask or Search turn with its
// answer events, asking again, share decisions, and the suggested action and follow-ups after.
import { useCallback, useMemo, useRef } from "react";
import { bridge, errorText } from "../bridge";
import type { AskEvent } from "../bridge/events";
import type { SearchHit } from "../bridge/records";
import type { Conversation, Turn, TurnMode } from "../frame/conversations";
import type { FrameApi } from "../frame/context";
import { useLatest } from "../frame/useLatest";
import { passageTitle } from "../answer/display";
import { openPersonByName as openPerson } from "../lib/openPerson";
import { applyEvent, askedAgain, buildHistory, conversationTitle, newId, wireScope } from "./model";

const ignore = () => undefined;

export interface Questions {
  /** Sends a question: the text given (else the composer's), in the mode given (else the
   *  composer's). Nothing happens when it is blank or a question runs. */
  send(text?: string, mode?: TurnMode): void;
  askAgain(turnId: string, engine?: string): void;
  decide(turn: Turn, decision: "share" | "local"): void;
  openPersonByName(name: string): Promise<void>;
}

export function useQuestions(frame: FrameApi, followBottom: () => void): Questions {
  const latest = useLatest(frame);
  // The frame's running mark arrives with its next render; this one is set at once, so two sends
  // in the same moment cannot both start.
  const busy = useRef(false);

  const patchTurn = useCallback(
    (conversationId: string, turnId: string, change: (t: Turn) => Turn) => {
      const now = Date.now();
      latest.current.updateConversations((list) =>
        list.map((c) =>
          c.id !== conversationId
            ? c
            : { ...c, updatedAt: now, turns: c.turns.map((t) => (t.id === turnId ? change(t) : t)) },
        ),
      );
    },
    [latest],
  );

  const finish = useCallback(() => {
    busy.current = false;
    latest.current.setRunning(null);
  }, [latest]);

  const runSearch = useCallback(
    async (conversationId: string, turn: Turn) => {
      try {
        const hits = await bridge.invoke("search", { query: turn.question, k: 8, scope: wireScope(turn.scope) });
        patchTurn(conversationId, turn.id, (t) => ({ ...t, hits, status: "done", finishedAt: Date.now() }));
      } catch (e) {
        patchTurn(conversationId, turn.id, (t) => ({ ...t, status: "error", error: errorText(e), finishedAt: Date.now() }));
      } finally {
        finish();
      }
    },
    [patchTurn, finish],
  );

  const runAsk = useCallback(
    async (conversationId: string, turn: Turn, history: ReturnType<typeof buildHistory>) => {
      const seen = { answer: "", engine: null as string | null, hits: [] as SearchHit[], followups: false, stopped: false };
      const onEvent = (ev: AskEvent) => {
        switch (ev.event) {
          case "sources":
            seen.hits = ev.data.hits;
            break;
          case "route":
            seen.engine = ev.data.engine;
            break;
          case "replace":
            seen.answer = ev.data.text;
            break;
          case "token":
            seen.answer += ev.data.text;
            break;
          case "followups":
            seen.followups = true;
            break;
          case "query":
          case "confirmShare":
          case "consent":
          case "notice":
          case "thinking":
            break;
          default:
            seen.stopped = (ev as { data?: { stopped?: unknown } }).data?.stopped === true;
        }
        patchTurn(conversationId, turn.id, (t) => applyEvent(t, ev, Date.now()));
      };
      try {
        await bridge.invoke("ask", {
          question: turn.question,
          k: 4,
          think: turn.think,
          history,
          scope: wireScope(turn.scope),
          engine: turn.engine === "" ? "local" : turn.engine,
          conversation: conversationId,
          onEvent,
        });
        const engine = seen.engine ?? "local";
        const answered = !seen.stopped && seen.answer.trim() !== "";
        if (answered) {
          try {
            const action = await bridge.invoke("suggest_action", { question: turn.question, answer: seen.answer, engine });
            if (action !== null) patchTurn(conversationId, turn.id, (t) => ({ ...t, action }));
          } catch {
            // A suggestion that fails is simply not offered.
          }
        }
        if (!seen.followups) {
          let followups: string[] = [];
          if (answered && seen.hits.length > 0) {
            try {
              followups = await bridge.invoke("suggest_followups", {
                question: turn.question,
                answer: seen.answer,
                sources: seen.hits.map(passageTitle),
                engine,
              });
            } catch {
              followups = [];
            }
          }
          patchTurn(conversationId, turn.id, (t) => ({ ...t, followups }));
        }
      } catch (e) {
        patchTurn(conversationId, turn.id, (t) => ({ ...t, status: "error", error: errorText(e), finishedAt: Date.now() }));
      } finally {
        finish();
      }
    },
    [patchTurn, finish],
  );

  const run = useCallback(
    (conversationId: string, turn: Turn, turns: readonly Turn[]) => {
      busy.current = true;
      latest.current.setRunning({ conversationId, turnId: turn.id });
      followBottom();
      if (turn.mode === "search") {
        void runSearch(conversationId, turn);
      } else {
        // The history is read from the current list, never from a copy taken when drawn.
        void runAsk(conversationId, turn, buildHistory(turns, turn.id));
      }
    },
    [latest, followBottom, runSearch, runAsk],
  );

  const send = useCallback(
    (text?: string, mode?: TurnMode) => {
      const f = latest.current;
      const question = (text ?? f.composer.text).trim();
      if (question === "" || busy.current || f.running !== null) return;
      const now = Date.now();
      const turn: Turn = {
        id: newId(now),
        mode: mode ?? f.composer.mode,
        question,
        scope: f.composer.scope,
        think: f.prefs.app.think,
        engine: f.engine,
        hits: [],
        thinking: "",
        answer: "",
        status: "retrieving",
        startedAt: now,
      };
      const selected = f.selectedId === null ? undefined : f.conversations.find((c) => c.id === f.selectedId);
      let conversationId: string;
      if (selected) {
        conversationId = selected.id;
        f.updateConversations((list) =>
          list.map((c) => (c.id === selected.id ? { ...c, updatedAt: now, turns: [...c.turns, turn] } : c)),
        );
      } else {
        conversationId = newId(now);
        const conversation: Conversation = {
          id: conversationId,
          title: conversationTitle(question),
          createdAt: now,
          updatedAt: now,
          turns: [turn],
          pinned: false,
        };
        f.updateConversations((list) => [conversation, ...list]);
        f.setSelectedId(conversationId);
      }
      if (text === undefined) f.setComposer({ text: "" });
      run(conversationId, turn, selected ? [...selected.turns, turn] : [turn]);
    },
    [latest, run],
  );

  const askAgain = useCallback(
    (turnId: string, engine?: string) => {
      const f = latest.current;
      if (f.selectedId === null || busy.current || f.running !== null) return;
      const conversation = f.conversations.find((c) => c.id === f.selectedId);
      const old = conversation?.turns.find((t) => t.id === turnId);
      if (!conversation || !old) return;
      const turn = askedAgain(old, f.prefs.app.think, engine ?? f.engine, Date.now());
      patchTurn(conversation.id, turnId, () => turn);
      run(conversation.id, turn, conversation.turns);
    },
    [latest, run, patchTurn],
  );

  const decide = useCallback(
    (turn: Turn, decision: "share" | "local") => {
      const request = turn.confirm?.request ?? turn.consent?.request;
      const running = latest.current.running;
      if (request !== undefined) bridge.invoke("confirm_share", { request, decision }).catch(ignore);
      const conversationId =
        running?.turnId === turn.id
          ? running.conversationId
          : latest.current.conversations.find((c) => c.turns.some((t) => t.id === turn.id))?.id;
      if (conversationId !== undefined) {
        patchTurn(conversationId, turn.id, (t) => ({ ...t, confirm: undefined, consent: undefined }));
      }
    },
    [latest, patchTurn],
  );

  const openPersonByName = useCallback(
    (name: string) => openPerson(name, (view) => latest.current.navigate(view)),
    [latest],
  );

  return useMemo(() => ({ send, askAgain, decide, openPersonByName }), [send, askAgain, decide, openPersonByName]);
}
