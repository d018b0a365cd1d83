// Sources: the notes folder and the applications read on this computer, and the page of one source.
import {
  Calendar,
  ChevronRight,
  CircleCheck,
  FileText,
  ListTodo,
  Mail,
  MessageCircle,
  MessagesSquare,
  TriangleAlert,
} from "lucide-react";
import type { ReactNode } from "react";
import { relativeTime } from "../../answer/display";
import { bridge, errorText, type IndexStatus, type SourceStatus } from "../../bridge";
import type { SettingsHost } from "../host";
import { useChecking, type PageProps } from "../page";
import { Bar, Head, Row, Section, Toggle, useConfirm } from "../parts";
import { UnreadFiles } from "../unread";
import { grouped } from "../rules";
import { filesText } from "./storageRules";
import { platform } from "../../lib/platform";
import {
  needsFullDiskAccess,
  NOTES_DIALOG,
  offText,
  progressLine,
  shownFolder,
  sourceLine,
  sourceState,
  turnOffConfirmation,
} from "./sourcesRules";

export function sourceIcon(id: string, size = 16): ReactNode {
  switch (id) {
    case "whatsapp":
      return <MessageCircle aria-hidden size={size} />;
    case "imessage":
      return <MessagesSquare aria-hidden size={size} />;
    case "mail":
      return <Mail aria-hidden size={size} />;
    case "calendar":
      return <Calendar aria-hidden size={size} />;
    case "reminders":
      return <ListTodo aria-hidden size={size} />;
    default:
      return <CircleCheck aria-hidden size={size} />;
  }
}

/** Turning a source on or off, with the question first when it goes off. */
function useFlipSource(host: SettingsHost) {
  const confirm = useConfirm();
  const checking = useChecking();
  return async (s: SourceStatus, enabled: boolean) => {
    if (!enabled && !(await confirm(turnOffConfirmation(s)))) return;
    checking.start(s.id);
    try {
      await bridge.invoke("set_source_enabled", { id: s.id, enabled });
    } catch (e) {
      checking.stop(s.id);
      host.toast(errorText(e));
    }
  };
}

const busy = (index: IndexStatus | null) => !index || index.state !== "idle";

export function SourcesPage({ host, open }: PageProps) {
  const index = host.index;
  const checking = useChecking();
  const flip = useFlipSource(host);
  const progress = index ? progressLine(index) : null;

  const chooseFolder = async () => {
    try {
      const path = await bridge.openFolder(NOTES_DIALOG);
      if (path === null) return;
      await bridge.invoke("set_notes_dir", { path });
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  return (
    <div className="set-page-body">
      <Head title="Sources" line="What Quillet reads and indexes. Everything is read on this Mac." />
      {progress && (
        <div className="set-progress">
          <div className="set-progress-line">
            <span>{progress.label}</span>
            {progress.file && <span className="set-progress-file">{progress.file}</span>}
          </div>
          <Bar percent={progress.percent} label={progress.label} />
        </div>
      )}
      <Section title="Documents" footer="Markdown, text, PDF and Word files. Subfolders are included.">
        <Row
          label={
            <>
              <FileText aria-hidden size={16} /> Folder
            </>
          }
          description={
            index?.notesDir ? (
              <span title={index.notesDir}>
                {shownFolder(index.notesDir)} · {index.notesDirError ?? filesText(index.docs, index.state !== "idle")}
              </span>
            ) : (
              "No folder chosen"
            )
          }
        >
          <button
            type="button"
            className={index?.notesDir ? "set-button" : "set-button set-button-primary"}
            onClick={() => void chooseFolder()}
          >
            {index?.notesDir ? "Change…" : "Choose folder…"}
          </button>
        </Row>
        <UnreadFiles index={index} />
      </Section>
      <Section title="Apps on this Mac" footer="Turning a source off removes it from the index. The app itself isn't changed.">
        {(index?.sources ?? []).map((s) => {
          const isChecking = checking.isChecking(s.id);
          const line = sourceLine(s, isChecking, (t) => relativeTime(t), platform);
          return (
            <div key={s.id} className="set-row set-source-row">
              <button type="button" className="set-source-open" onClick={() => open({ id: "source", source: s.id })}>
                <span className="set-source-icon">{sourceIcon(s.id)}</span>
                <span className="set-row-text">
                  <span className="set-row-label">{s.name}</span>
                  <span className={line.kind === "warning" ? "set-row-desc set-warning" : "set-row-desc"}>
                    {line.kind === "warning" && <TriangleAlert aria-hidden size={12} />}
                    {line.text}
                  </span>
                </span>
                <ChevronRight aria-hidden size={14} />
              </button>
              <Toggle
                checked={s.enabled}
                disabled={busy(index) || isChecking}
                label={s.name}
                onChange={(on) => void flip(s, on)}
              />
            </div>
          );
        })}
      </Section>
    </div>
  );
}

export function SourcePage({ host, id }: PageProps & { id: string }) {
  const index = host.index;
  const s = index?.sources.find((x) => x.id === id);
  const checking = useChecking();
  const flip = useFlipSource(host);
  if (!s) return null;
  const isChecking = checking.isChecking(s.id);
  const fda = needsFullDiskAccess(s.error);

  return (
    <div className="set-page-body">
      <Head title={s.name} line={offText(s.id)} picture={<span className="set-source-icon set-big">{sourceIcon(s.id, 24)}</span>} />
      {s.enabled && s.error && !isChecking && (
        <div className="set-box set-box-warning" role="alert">
          {fda ? (
            <>
              <p>
                <strong>Quillet needs Full Disk Access to read {s.name}.</strong>
              </p>
              <p>In System Settings, open Privacy &amp; Security → Full Disk Access, turn on Quillet, then try again.</p>
            </>
          ) : (
            <p>{s.error}</p>
          )}
          <div className="set-buttons">
            {fda && (
              <button
                type="button"
                className="set-button set-button-primary"
                onClick={() => bridge.invoke("open_full_disk_access", {}).catch((e) => host.toast(errorText(e)))}
              >
                Open System Settings
              </button>
            )}
            <button type="button" className="set-button" onClick={() => void flip(s, true)}>
              Try again
            </button>
          </div>
        </div>
      )}
      <Section>
        <Row label={`Sync ${s.name}`} description="Read new items in the background and add them to the index.">
          <Toggle checked={s.enabled} disabled={busy(index) || isChecking} label={`Sync ${s.name}`} onChange={(on) => void flip(s, on)} />
        </Row>
      </Section>
      {s.enabled && (
        <Section title="Status">
          <Row label="State">
            <span className="set-value">{sourceState(s, isChecking)}</span>
          </Row>
          <Row label="Items indexed">
            <span className="set-value">{grouped(s.chunks)}</span>
          </Row>
          <Row label="Last synced">
            <span className="set-value">{s.lastSync ? relativeTime(s.lastSync) : "Never"}</span>
          </Row>
        </Section>
      )}
    </div>
  );
}
