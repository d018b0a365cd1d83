// The lock screen: above everything, the rest inert, unlocking through the back end.
import { useCallback, useEffect, useRef, useState } from "react";
import { Feather } from "lucide-react";
import { bridge, errorText } from "../bridge";
import type { Profile } from "../bridge/records";
import { firstWord, initials } from "../lib/text";
import { here } from "../lib/platform";

export const UNLOCK_REASON = "unlock your notes and messages";

export function LockScreen({ profile, onUnlock }: { profile: Profile | null; onUnlock(): void }) {
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const asked = useRef(false);
  const name = profile?.name.trim() ?? "";
  const heading = name !== "" ? `Welcome back, ${firstWord(name)}` : "Quillet is locked";

  const ask = useCallback(() => {
    setWaiting(true);
    setError(null);
    bridge.invoke("app_unlock", { reason: UNLOCK_REASON }).then(
      (ok) => {
        setWaiting(false);
        if (ok) onUnlock();
      },
      (e) => {
        setWaiting(false);
        setError(errorText(e));
      },
    );
  }, [onUnlock]);

  useEffect(() => {
    button.current?.focus();
    // It asks once by itself when it appears.
    if (asked.current) return;
    asked.current = true;
    ask();
  }, [ask]);

  useEffect(() => {
    if (!waiting) button.current?.focus();
  }, [waiting]);

  return (
    <div className="lock" role="dialog" aria-modal="true" aria-label={heading}>
      <div className="lock-card">
        {name !== "" ? (
          <div className="lock-avatar" aria-hidden>
            {initials(name)}
          </div>
        ) : (
          <div className="lock-avatar lock-icon" aria-hidden>
            <Feather size={28} />
          </div>
        )}
        <h1 className="lock-heading">{heading}</h1>
        <p className="lock-line">{here("Unlock with Touch ID or your Mac password.")}</p>
        <button ref={button} type="button" className="primary" disabled={waiting} onClick={ask}>
          {waiting ? "Waiting…" : "Unlock"}
        </button>
        {error !== null && (
          <p className="lock-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
