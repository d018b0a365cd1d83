import { Copy, PenLine, Send } from "lucide-react";
import { useContext, useEffect, useId, useRef, useState } from "react";
import { bridge } from "../bridge";
import type { MessageChannel } from "../bridge/records";
import { DialogFrame } from "./DialogFrame";
import { draftKey, readDrafts, saveDraft } from "./drafts";
import { FrameContext } from "../frame/context";
import { authorLine, cantOpenNote, draftBlocked, failureText, messageMainButton, messageOutcome, noChannelNote, type MessagePrefill } from "./rules";
import { apps, here } from "../lib/platform";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function MessageDialog({ prefill, onClose }: { prefill: MessagePrefill; onClose: () => void }) {
  const id = useId();
  const askRef = useRef<HTMLInputElement>(null);
  const key = draftKey(prefill.personKey, prefill.instruction);
  // The stored entry is read once, when the dialog opens.
  const [entry] = useState(() => {
    const s = storage();
    return s ? readDrafts(s, Date.now())[key] : undefined;
  });
  const [ask, setAsk] = useState(entry?.ask ?? prefill.instruction ?? "");
  const [text, setText] = useState(entry?.text ?? "");
  const [author, setAuthor] = useState<string | null>(entry?.by ?? null);
  const [restored, setRestored] = useState(entry !== undefined);
  const [drafting, setDrafting] = useState(false);
  // undefined while asking; null when the person has no channel.
  const [channel, setChannel] = useState<MessageChannel | null | undefined>(undefined);
  const [outcome, setOutcome] = useState("");
  const asked = useRef(false);
  // Where nothing can draft, Draft says why instead of asking for a draft that can only fail.
  const frame = useContext(FrameContext);
  const blocked = draftBlocked(frame?.health ?? null, frame?.chatModel ?? null, frame?.cloudStatus ?? null);
  const [whyShown, setWhyShown] = useState(true);
  const whyRef = useRef<HTMLParagraphElement>(null);
  const sayWhy = () => {
    // Emptied and filled again, so the status is announced anew and shows again on each press.
    setWhyShown(false);
    requestAnimationFrame(() => {
      setWhyShown(true);
      whyRef.current?.scrollIntoView({ block: "nearest" });
    });
  };
  const draftOrSayWhy = (instruction: string) => {
    if (blocked !== null) sayWhy();
    else void requestDraft(instruction);
  };

  const requestDraft = async (instruction: string) => {
    setDrafting(true);
    setOutcome("");
    try {
      const draft = await bridge.invoke("draft_message", { key: prefill.personKey, instruction: instruction === "" ? null : instruction });
      setText(draft.text);
      setAuthor(draft.draftedBy);
      setRestored(false);
    } catch (e) {
      setOutcome(failureText(e));
    } finally {
      setDrafting(false);
    }
  };

  useEffect(() => {
    let live = true;
    bridge.invoke("message_channel", { key: prefill.personKey }).then(
      (c) => live && setChannel(c),
      () => live && setChannel(null),
    );
    if (!entry && !asked.current && blocked === null) {
      asked.current = true;
      void requestDraft(prefill.instruction ?? "");
    }
    return () => {
      live = false;
    };
    // Once per dialog.
  }, []);

  // Opening changes nothing, so it writes nothing (a restored draft keeps its age).
  const opened = useRef(false);
  useEffect(() => {
    if (!opened.current) {
      opened.current = true;
      return;
    }
    if (drafting) return;
    const s = storage();
    if (s) saveDraft(s, key, { text, by: author ?? "", ask, at: Date.now() });
  }, [text, author, ask, key, drafting]);

  const copy = async () => {
    try {
      await bridge.writeClipboard(text);
      setOutcome("Copied.");
    } catch (e) {
      setOutcome(failureText(e));
    }
  };

  const send = async () => {
    if (!channel) return;
    setOutcome("");
    try {
      const reply = await bridge.invoke("open_message", { key: prefill.personKey, text, subject: null });
      setOutcome(messageOutcome(reply, channel));
    } catch (e) {
      setOutcome(failureText(e));
    }
  };

  const blank = text.trim() === "";
  // Where the channel's application cannot be opened, Copy is the hand-over.
  const opens = channel ? apps.opensChannel(channel.kind) : false;
  return (
    <DialogFrame
      title={`Message ${prefill.personName}`}
      onClose={onClose}
      initialFocus={() => askRef.current}
      footer={
        <>
          <span className="dialog-outcome" role="status">
            {outcome}
          </span>
          <button type="button" className="btn" disabled={blank} onClick={copy}>
            <Copy size={14} aria-hidden="true" />
            Copy
          </button>
          {channel && opens && (
            <button type="button" className="btn primary" disabled={blank || drafting} onClick={send}>
              <Send size={14} aria-hidden="true" />
              {messageMainButton(channel)}
            </button>
          )}
        </>
      }
    >
      <div className="field-row">
        <input
          ref={askRef}
          className="grow"
          aria-label="Instruction"
          placeholder="What should it say? (optional)"
          value={ask}
          onChange={(e) => setAsk(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing && !drafting) {
              e.preventDefault();
              draftOrSayWhy(ask);
            }
          }}
        />
        <button
          type="button"
          className="btn"
          disabled={drafting}
          aria-disabled={blocked !== null ? true : undefined}
          aria-describedby={blocked !== null ? `${id}-why` : undefined}
          onClick={() => draftOrSayWhy(ask)}
        >
          <PenLine size={14} aria-hidden="true" />
          {text !== "" ? "Redraft" : "Draft"}
        </button>
      </div>
      {blocked !== null && (
        <p ref={whyRef} id={`${id}-why`} className="dialog-note dialog-why" role="status">
          {whyShown ? here(blocked) : ""}
        </p>
      )}
      <label className="field" htmlFor={`${id}-text`}>
        <span className="visually-hidden">Message</span>
        <textarea
          id={`${id}-text`}
          rows={5}
          value={drafting && text === "" ? "" : text}
          placeholder={drafting && text === "" ? "Writing…" : undefined}
          readOnly={drafting && text === ""}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      {author !== null && <p className="dialog-note">{here(authorLine(restored, author))}</p>}
      {channel === null && <p className="dialog-note">{noChannelNote(prefill.personName)}</p>}
      {channel && !opens && <p className="dialog-note">{here(cantOpenNote(channel))}</p>}
    </DialogFrame>
  );
}
