// General: appearance, opening at login, the app lock and the backup.
import { useEffect, useRef, useState } from "react";
import { bridge, errorText, inShell, type LoginItem } from "../../bridge";
import type { GeneralPrefs } from "../host";
import { here } from "../../lib/platform";
import type { PageProps } from "../page";
import { Head, LinkButton, Row, Section, Toggle, useAlive, useConfirm } from "../parts";
import {
  appLockDescription,
  backupSavedText,
  exportDialog,
  IMPORT,
  importDialog,
  LOCK_AGAIN,
  loginItemRow,
  restoredText,
} from "./generalRules";

const THEMES: { id: GeneralPrefs["theme"]; label: string }[] = [
  { id: "system", label: "System" },
  { id: "light", label: "Light" },
  { id: "dark", label: "Dark" },
];

export function GeneralPage({ host }: PageProps) {
  const [login, setLogin] = useState<LoginItem | null>(null);
  const [lockAvailable, setLockAvailable] = useState<boolean | null>(null);
  // What the last backup action did: said beside its button, where the user looks, until the
  // page is left or the other action runs (a path takes longer to read than a passing status,
  // and an older line beside the other button would tell of the wrong action).
  const [savedTo, setSavedTo] = useState<string | null>(null);
  const [restored, setRestored] = useState<number | null>(null);
  const confirm = useConfirm();
  const alive = useAlive();

  useEffect(() => {
    bridge.invoke("login_item_status", {}).then(
      (s) => alive.current && setLogin(s),
      () => alive.current && setLogin("unavailable"),
    );
    bridge.invoke("app_lock_available", {}).then(
      (a) => alive.current && setLockAvailable(a === true),
      () => alive.current && setLockAvailable(false),
    );
  }, [alive]);

  const loginRow = loginItemRow(login);
  const lock = host.general.lock;

  const flipLogin = async (on: boolean) => {
    try {
      const s = await bridge.invoke("set_login_item", { on });
      if (alive.current) setLogin(s);
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  const flipLock = async (on: boolean) => {
    try {
      const ok = await bridge.invoke("app_unlock", { reason: on ? "turn on app lock" : "turn off app lock" });
      // Only the owner's confirmation changes the lock; a cancelled prompt changes nothing.
      if (ok === true) host.setGeneral({ lock: { ...host.general.lock, enabled: on } });
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  const exportBackup = async () => {
    try {
      const path = await bridge.saveFile(exportDialog(new Date()));
      if (path === null) return;
      if (alive.current) {
        setSavedTo(null);
        setRestored(null);
      }
      await bridge.invoke("backup_export", { path, conversations: host.conversations });
      if (alive.current) setSavedTo(path);
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  const importBackup = async () => {
    if (!(await confirm(IMPORT))) return;
    try {
      const path = await bridge.openFile(importDialog());
      if (path === null) return;
      if (alive.current) {
        setSavedTo(null);
        setRestored(null);
      }
      const got = await bridge.invoke("backup_import", { path });
      const conversations = Array.isArray(got) ? (got as unknown[]) : [];
      host.imported(conversations);
      if (alive.current) setRestored(conversations.length);
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  return (
    <div className="set-page-body">
      <Head title="General" line="How Quillet looks, starts and protects what's in it." />
      <Section title="Appearance">
        <Row label="Theme" description={inShell ? undefined : "Follows your system in the browser preview."}>
          <div className="set-segments" role="group" aria-label="Theme">
            {THEMES.map((t) => (
              <button
                key={t.id}
                type="button"
                className={host.general.theme === t.id ? "set-segment set-segment-on" : "set-segment"}
                aria-pressed={host.general.theme === t.id}
                onClick={() => host.setGeneral({ theme: t.id })}
              >
                {t.label}
              </button>
            ))}
          </div>
        </Row>
      </Section>
      <Section title="Startup">
        <Row
          label="Open at login"
          tone={login === "needsApproval" ? "warning" : undefined}
          description={
            loginRow.description === "needsApproval" ? (
              <>
                Allow Quillet in{" "}
                <LinkButton
                  onClick={() => {
                    bridge.invoke("open_login_items_settings", {}).catch((e) => host.toast(errorText(e)));
                  }}
                >
                  Login Items
                </LinkButton>{" "}
                to finish.
              </>
            ) : (
              loginRow.description
            )
          }
        >
          <Toggle checked={loginRow.checked} disabled={loginRow.disabled} label="Open at login" onChange={(on) => void flipLogin(on)} />
        </Row>
      </Section>
      <Section
        title="Security"
        footer="Your index stays readable to your Mac user account either way. App lock keeps people who use your unlocked Mac out of Quillet."
      >
        <Row label="Require Touch ID or password" description={appLockDescription(lockAvailable)}>
          <Toggle checked={lock.enabled} disabled={lockAvailable !== true} label="App lock" onChange={(on) => void flipLock(on)} />
        </Row>
        {lock.enabled && (
          <Row label="Lock again" labelFor="set-lock-again">
            <select
              id="set-lock-again"
              className="set-select"
              value={String(lock.idleMinutes)}
              onChange={(e) => host.setGeneral({ lock: { ...lock, idleMinutes: Number(e.target.value) } })}
            >
              {LOCK_AGAIN.map((o) => (
                <option key={o.minutes} value={String(o.minutes)}>
                  {o.label}
                </option>
              ))}
            </select>
          </Row>
        )}
      </Section>
      <Section
        title="Backup"
        footer="A backup holds your profile, preferences, privacy rules and conversations. It doesn't include the index, which is rebuilt from your sources, or API keys, which stay in this Mac's Keychain."
      >
        <Row label="Export" description={<Outcome lead="Save everything above to a file." line={savedTo !== null ? backupSavedText(savedTo) : null} />}>
          <button type="button" className="set-button" onClick={() => void exportBackup()}>
            Export…
          </button>
        </Row>
        <Row
          label="Import"
          description={<Outcome lead="Restore from a backup, e.g. on a new Mac." line={restored !== null ? restoredText(restored) : null} />}
        >
          <button type="button" className="set-button" onClick={() => void importBackup()}>
            Import…
          </button>
        </Row>
      </Section>
    </div>
  );
}

/** A backup row's description, and what its action last did (for an export, the path as it is). */
function Outcome({ lead, line }: { lead: string; line: string | null }) {
  const ref = useRef<HTMLSpanElement>(null);
  // The line grows the row below the button just pressed, perhaps past the page's lower edge.
  useEffect(() => {
    if (line !== null) ref.current?.scrollIntoView({ block: "nearest" });
  }, [line]);
  return (
    <>
      {here(lead)}
      <span ref={ref} className="set-row-outcome" role="status">
        {line ?? ""}
      </span>
    </>
  );
}
