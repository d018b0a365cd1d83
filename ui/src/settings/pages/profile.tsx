// Profile: the user's name and e-mail addresses, kept on this computer only.
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { bridge, errorText } from "../../bridge";
import type { PageProps } from "../page";
import { Head, LinkButton, Row, Section, useAlive, useFlash } from "../parts";
import { profileEntry, withoutErrorPrefix } from "../rules";
import { profileHead } from "./profileRules";

const createdFormat = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "long", year: "numeric" });

export function ProfilePage({ host, open }: PageProps) {
  // Shown once the profile is known; the fields start from it.
  if (!host.profile) return null;
  return <ProfileForm host={host} open={open} />;
}

function ProfileForm({ host, open }: PageProps) {
  const profile = host.profile!;
  const [name, setName] = useState(profile?.name ?? "");
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, flashSaved] = useFlash(1500);
  const alive = useAlive();
  const nameRef = useRef<HTMLInputElement>(null);

  const save = async (nextName: string, emails: string[]): Promise<boolean> => {
    try {
      const p = await bridge.invoke("profile_set", { name: nextName, emails });
      host.setProfile(p);
      if (!alive.current) return true;
      setError(null);
      flashSaved("Saved");
      return true;
    } catch (e) {
      if (alive.current) setError(withoutErrorPrefix(errorText(e)));
      return false;
    }
  };

  // The text last sent from the name field, so leaving the page does not send it twice.
  const sent = useRef<string | null>(null);
  const onNameBlur = () => {
    // A name of only blanks is sent as typed: the back end cleans it.
    if (name.trim() !== profile.name) {
      sent.current = name;
      void save(name, profile.emails);
    }
  };

  // Esc, ⌘, or ⌘N take the page away without the field losing the focus first: a name typed
  // and not yet sent is saved then, and a refusal, with no page left to show it, goes to the toast.
  const latest = useRef({ name, profile, host });
  latest.current = { name, profile, host };
  useEffect(
    () => () => {
      const { name: text, profile: p, host: h } = latest.current;
      if (text.trim() === p.name || text === sent.current) return;
      bridge.invoke("profile_set", { name: text, emails: p.emails }).then(h.setProfile, (e) => h.toast(errorText(e)));
    },
    [],
  );

  const add = async () => {
    const a = address.trim();
    if (a === "") return;
    if (await save(profile.name, [...profile.emails, a])) {
      if (alive.current) setAddress("");
    }
  };

  const created = createdFormat.format(new Date(profile.createdAt * 1000));
  const head = profileHead(name, profile.name);
  const initials = profileEntry(head === "Your profile" ? "" : head).initials;

  return (
    <div className="set-page-body">
      <Head
        title={head}
        line="Kept on this Mac only. There's no account and nothing here is uploaded."
        picture={
          <span className="set-avatar set-avatar-big" aria-hidden>
            {initials}
          </span>
        }
      />
      <Section title="About you" footer="Quillet uses your name in greetings.">
        <Row label="Name" labelFor="set-profile-name">
          <input
            id="set-profile-name"
            ref={nameRef}
            className="set-input"
            type="text"
            placeholder="Your name"
            maxLength={80}
            value={name}
            autoComplete="name"
            onChange={(e) => setName(e.target.value)}
            onBlur={onNameBlur}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                nameRef.current?.blur();
              }
            }}
          />
        </Row>
      </Section>
      <Section
        title="Your email addresses"
        footer={
          <>
            Mail already knows the addresses you send from. Add others that are yours, like an old address or an alias, so
            their mail counts as yours. Applies to new mail; to update older mail,{" "}
            <LinkButton onClick={() => open({ id: "storage" })}>rebuild the index</LinkButton>.
          </>
        }
      >
        {profile.emails.map((e) => (
          <Row key={e} label={e}>
            <button
              type="button"
              className="set-icon-button"
              title={`Remove ${e}`}
              aria-label={`Remove ${e}`}
              onClick={() => void save(profile.name, profile.emails.filter((x) => x !== e))}
            >
              <X aria-hidden size={14} />
            </button>
          </Row>
        ))}
        <div className="set-row">
          <input
            className="set-input set-grow"
            type="email"
            placeholder="name@example.com"
            aria-label="Add an email address"
            value={address}
            onChange={(e) => setAddress(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void add();
              }
            }}
          />
          <button type="button" className="set-button" disabled={address.trim() === ""} onClick={() => void add()}>
            Add
          </button>
        </div>
        {error !== null && (
          <p className="set-error" role="alert">
            {error}
          </p>
        )}
      </Section>
      <Section>
        <Row label="Created on this Mac">
          <span className="set-value">{created}</span>
        </Row>
        <Row label="Profile ID" description="Stays the same if you move Quillet to a new Mac with a backup.">
          <span className="set-value set-mono">{profile.id.slice(0, 8)}</span>
        </Row>
      </Section>
      <p className="set-status" role="status" aria-live="polite">
        {saved ?? ""}
      </p>
    </div>
  );
}
