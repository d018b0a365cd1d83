// Models: which engine answers, Apple Private Cloud, the models on this computer and a cloud model.
import { useEffect, useState } from "react";
import { bridge, errorText, type ChatModelStatus, type CloudProvider } from "../../bridge";
import type { SettingsHost } from "../host";
import type { PageProps } from "../page";
import { Bar, Head, LinkButton, Pill, Row, Section, Toggle, useAlive, useConfirm } from "../parts";
import {
  chatModelRow,
  disconnectConfirmation,
  displayName,
  embedRow,
  engineChoices,
  isCloudOnly,
  modelOptions,
  privateCloudSection,
  PROVIDERS,
  type Provider,
} from "./modelsRules";
import { appleModelsHere, here, offered } from "../../lib/platform";

function ChatModelRow({ status, host }: { status: ChatModelStatus | null; host: SettingsHost }) {
  const row = chatModelRow(status);
  const run = (command: "set_up_chat_model" | "cancel_chat_model") =>
    bridge.invoke(command, {}).catch((e) => host.toast(errorText(e)));
  let control;
  if ("button" in row.control) {
    const label = row.control.button;
    control = (
      <button type="button" className="set-button" onClick={() => void run(label === "Pause" ? "cancel_chat_model" : "set_up_chat_model")}>
        {label}
      </button>
    );
  } else {
    control = <Pill tone={row.control.tone}>{row.control.word}</Pill>;
  }
  return (
    <>
      <Row label="Chat model" description={row.description} tone={row.descriptionTone === "bad" ? "bad" : undefined}>
        {control}
      </Row>
      {row.bar !== null && <Bar percent={row.bar} label="Chat model download" />}
      {row.note !== null && <p className="set-row-note">{here(row.note)}</p>}
    </>
  );
}

function CloudSection({ host }: { host: SettingsHost }) {
  const cloud = host.cloud;
  const confirm = useConfirm();
  const alive = useAlive();
  const [provider, setProvider] = useState<Provider>(PROVIDERS[0]);
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [connecting, setConnecting] = useState<CloudProvider | null>(null);

  const connect = async (id: CloudProvider, apiKey: string | null) => {
    setError(null);
    setConnecting(id);
    try {
      const s = await bridge.invoke("cloud_connect", { provider: id, apiKey });
      // The key lives only in its field: emptied once the connection holds.
      if (alive.current) setKey("");
      host.cloudChanged(s);
    } catch (e) {
      if (!alive.current) return;
      if (id === "claude-code") host.toast(errorText(e));
      else setError(errorText(e));
    } finally {
      if (alive.current) setConnecting(null);
    }
  };

  const setModel = async (model: string) => {
    try {
      host.cloudChanged(await bridge.invoke("cloud_set_model", { model }));
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  const disconnect = async (id: string) => {
    if (!(await confirm(disconnectConfirmation(id)))) return;
    try {
      host.cloudChanged(await bridge.invoke("cloud_disconnect", {}));
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  if (cloud?.provider) {
    const options = modelOptions(cloud);
    return (
      <Section title="Cloud model">
        <Row label="Provider">
          <span className="set-value">{displayName(cloud.provider)}</span>
        </Row>
        {cloud.models.length > 0 && (
          <Row label="Model" labelFor="set-cloud-model">
            <select id="set-cloud-model" className="set-select" value={cloud.model ?? ""} onChange={(e) => void setModel(e.target.value)}>
              {options.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </Row>
        )}
        <Row
          label={cloud.provider === "claude-code" ? "Connection" : "API key"}
          description={cloud.provider === "claude-code" ? here("Through Claude Code on this Mac") : (cloud.keyHint ?? "")}
        >
          <button type="button" className="set-button" onClick={() => void disconnect(cloud.provider!)}>
            Disconnect
          </button>
        </Row>
      </Section>
    );
  }

  const busy = connecting !== null;
  const keyId = "set-api-key";
  return (
    <Section title="Cloud model" footer="Optional. Use your own key from Anthropic, Google or OpenAI. It's kept in this Mac's Keychain.">
      {cloud?.claudeCodeInstalled && (
        <Row label="Use your Claude plan" description="Through Claude Code, already installed on this Mac. No key needed.">
          <button type="button" className="set-button" disabled={busy} onClick={() => void connect("claude-code", null)}>
            {connecting === "claude-code" ? "Connecting…" : "Connect"}
          </button>
        </Row>
      )}
      <Row label="Provider">
        <div className="set-segments" role="group" aria-label="Provider">
          {PROVIDERS.map((p) => (
            <button
              key={p.id}
              type="button"
              className={p.id === provider.id ? "set-segment set-segment-on" : "set-segment"}
              aria-pressed={p.id === provider.id}
              onClick={() => {
                setProvider(p);
                setError(null);
              }}
            >
              {p.button}
            </button>
          ))}
        </div>
      </Row>
      <div className="set-row set-key-row">
        <div className="set-row-text">
          <label className="set-row-label" htmlFor={keyId}>
            API key
          </label>
          <LinkButton onClick={() => bridge.invoke("open_url", { url: provider.keyPage }).catch((e) => host.toast(errorText(e)))}>
            Get a {provider.button} key
          </LinkButton>
        </div>
        <div className="set-key-field">
          <input
            id={keyId}
            className="set-input"
            type="password"
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            placeholder={provider.placeholder}
            aria-label={`${provider.displayName} API key`}
            value={key}
            onChange={(e) => setKey(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && key.trim() !== "" && !busy) {
                e.preventDefault();
                void connect(provider.id, key);
              }
            }}
          />
          <button type="button" className="set-button set-button-primary" disabled={key.trim() === "" || busy} onClick={() => void connect(provider.id, key)}>
            {connecting === provider.id ? "Checking…" : "Connect"}
          </button>
        </div>
        {error !== null && (
          <p className="set-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </Section>
  );
}

export function ModelsPage({ host, open }: PageProps) {
  const [chat, setChat] = useState<ChatModelStatus | null>(null);
  const alive = useAlive();

  useEffect(() => {
    bridge.invoke("chat_model_status", {}).then(
      (s) => alive.current && setChat(s),
      (e) => host.toast(errorText(e)),
    );
    return bridge.listen("chat-model", (s) => setChat(s));
    // Fetched once per opening: the page is rebuilt each time it opens.
  }, []);

  // The same choice, only the automatic Private Cloud changed.
  const flipPrivateCloud = async (on: boolean) => {
    const settings = host.ai?.settings;
    if (!settings) return;
    try {
      host.aiChanged(await bridge.invoke("set_ai_settings", { settings: { ...settings, autoPrivateCloud: on } }));
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  // Apple's models need macOS: elsewhere neither their choice nor their set-up is offered.
  const choices = engineChoices(host.ai, host.engine, host.health, chat, host.cloud).filter((c) => appleModelsHere || c.id !== "apple");
  const pc = appleModelsHere ? privateCloudSection(host.ai, host.engine) : null;
  const notice = host.ai?.plan.notice ?? null;
  const cloudOnly = isCloudOnly(host.health, chat);
  const embed = embedRow(host.health);

  return (
    <div className="set-page-body">
      <Head title="Models" line="Choose what answers your questions. Search and indexing always run on this Mac." />
      <Section title="Answer questions with">
        <div role="radiogroup" aria-label="Answer questions with">
          {choices.map((c) => (
            <button
              key={c.id}
              type="button"
              role="radio"
              aria-checked={c.on}
              disabled={c.disabled}
              className={c.on ? "set-choice set-choice-on" : "set-choice"}
              onClick={() => host.chooseEngine(c.id)}
            >
              <span className="set-choice-mark" aria-hidden />
              <span className="set-row-text">
                <span className="set-row-label">{here(c.label)}</span>
                <span className="set-row-desc">{here(c.description)}</span>
              </span>
            </button>
          ))}
        </div>
      </Section>
      {notice && (
        <div className="set-box set-box-notice" role="status">
          <p>{notice.text}</p>
          {notice.actions.some((a) => offered(a.id)) && (
            <div className="set-buttons">
              {notice.actions.filter((a) => offered(a.id)).map((a) => (
                <button key={a.id} type="button" className="set-button" onClick={() => host.noticeAction(a.id)}>
                  {a.label}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {pc && host.ai && (
        <Section
          title="Apple Private Cloud"
          footer="For harder questions, “Deeper answer” uses Apple Private Cloud. Apple can't see or store your data, but it does leave this Mac. Sources you keep private stay here."
        >
          <Row label="Use Apple Private Cloud automatically when needed" description={pc.description}>
            <Toggle
              checked={pc.checked}
              disabled={pc.disabled}
              label="Use Apple Private Cloud automatically when needed"
              onChange={(on) => void flipPrivateCloud(on)}
            />
          </Row>
        </Section>
      )}
      <Section title="On this Mac">
        {!cloudOnly && <ChatModelRow status={chat} host={host} />}
        <Row label="Embedding model" description={embed.description} tone={embed.tone === "bad" ? "bad" : undefined}>
          <Pill tone={embed.tone}>{embed.word}</Pill>
        </Row>
      </Section>
      <CloudSection host={host} />
      <p className="set-closing">
        You decide what a cloud model may read in <LinkButton onClick={() => open({ id: "privacy" })}>Privacy</LinkButton>.
      </p>
    </div>
  );
}
