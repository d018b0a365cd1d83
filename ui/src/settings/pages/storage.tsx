// Index & storage: the index's state, its passages by source, and rebuilding it.
import { bridge, errorText } from "../../bridge";
import type { PageProps } from "../page";
import { Head, LinkButton, Row, Section, useConfirm } from "../parts";
import { grouped } from "../rules";
import { canRebuild, filesText, indexState, otherLastError, passages, REBUILD } from "./storageRules";
import { UnreadFiles } from "../unread";

export function StoragePage({ host, open }: PageProps) {
  const index = host.index;
  const confirm = useConfirm();

  const rebuild = async () => {
    if (!(await confirm(REBUILD))) return;
    try {
      await bridge.invoke("reindex", {});
    } catch (e) {
      host.toast(errorText(e));
    }
  };

  return (
    <div className="set-page-body">
      <Head title="Index & storage" line="The searchable index Quillet builds from your sources. It's kept only on this Mac." />
      <Section title="Index">
        <Row label="Status">
          <span className="set-value">{indexState(index)}</span>
        </Row>
        <Row label="Passages">
          <span className="set-value">{index ? grouped(passages(index)) : ""}</span>
        </Row>
        {index && otherLastError(index) && (
          <p className="set-error" role="status">
            {otherLastError(index)}
          </p>
        )}
        <UnreadFiles index={index} />
      </Section>
      <Section
        title="By source"
        footer={
          <>
            Turn sources on or off in <LinkButton onClick={() => open({ id: "sources" })}>Sources</LinkButton>.
          </>
        }
      >
        <Row label="Documents" description={index?.notesDir ? filesText(index.docs, index.state !== "idle") : "No folder chosen"}>
          <span className="set-value">{index ? grouped(index.chunks) : ""}</span>
        </Row>
        {(index?.sources ?? [])
          .filter((s) => s.enabled)
          .map((s) => (
            <Row key={s.id} label={s.name}>
              <span className="set-value">{grouped(s.chunks)}</span>
            </Row>
          ))}
      </Section>
      <Section title="Maintenance">
        <Row label="Rebuild index" description="Re-read and re-embed every source. Use this if search results look out of date.">
          <button type="button" className="set-button" disabled={!canRebuild(index)} onClick={() => void rebuild()}>
            Rebuild…
          </button>
        </Row>
      </Section>
    </div>
  );
}
