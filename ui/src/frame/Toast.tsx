// The toast: one short text, announced politely, gone after 6 s.
export function Toast({ text }: { text: string | null }) {
  return (
    <div className="toast-region" role="status" aria-live="polite">
      {text !== null && <div className="toast">{text}</div>}
    </div>
  );
}
