// About: the version, the keyboard shortcuts and the promise-finding diagnostics.
import { useEffect, useState } from "react";
import { bridge, errorText, inShell, type SelftestScore } from "../../bridge";
import type { PageProps } from "../page";
import { AppIcon } from "../../intro/AppIcon";
import { Row, Section, useAlive } from "../parts";
import { withoutErrorPrefix } from "../rules";
import { LABELS_FOOTER, labelsSaved, selfTestRow } from "./aboutRules";
import { here, shortcut } from "../../lib/platform";

const SHORTCUTS: [string, string][] = [
  ["New conversation", shortcut("N", true)],
  ["Ask a question", "/"],
  ["Show or hide the sidebar", shortcut("\\", true)],
  ["Stop an answer", "Esc"],
  ["Settings", shortcut(",", true)],
];

export function AboutPage({ host }: PageProps) {
  const [version, setVersion] = useState<string | null>(inShell ? null : "Browser preview");
  const [selftest, setSelftest] = useState<SelftestScore | null>(null);
  const [footer, setFooter] = useState(LABELS_FOOTER);
  const alive = useAlive();

  useEffect(() => {
    if (inShell) {
      bridge.version().then(
        (v) => alive.current && setVersion(v),
        () => alive.current && setVersion("—"),
      );
    }
    bridge.invoke("promise_quality", {}).then(
      (q) => alive.current && setSelftest(q.selftest),
      (e) => host.toast(errorText(e)),
    );
    // Fetched once per opening: the page is rebuilt each time it opens.
  }, []);

  const exportLabels = async () => {
    try {
      const [path, count] = await bridge.invoke("export_labels", {});
      if (alive.current) setFooter(labelsSaved(path, count));
    } catch (e) {
      if (alive.current) setFooter(withoutErrorPrefix(errorText(e)));
    }
  };

  const row = selfTestRow(selftest);
  return (
    <div className="set-page-body">
      <header className="set-head set-head-about">
        <AppIcon />
        <div>
          <h2 className="set-title">Quillet</h2>
          <p className="set-line">{here("Ask Quillet about your documents, messages, email and calendar. They're kept safely on this Mac.")}</p>
        </div>
      </header>
      <Section>
        <Row label="Version">
          <span className="set-value">{version ?? ""}</span>
        </Row>
      </Section>
      <Section title="Keyboard shortcuts">
        {SHORTCUTS.map(([what, keys]) => (
          <Row key={what} label={what}>
            <kbd className="set-kbd">{keys}</kbd>
          </Row>
        ))}
      </Section>
      <Section title="Diagnostics" footer={footer}>
        <Row label="Promise-finding check" description={row.description}>
          <span className="set-value">{row.value}</span>
        </Row>
        <Row label="Export test cases" description="Saves your ticked and dismissed promises as test cases.">
          <button type="button" className="set-button" onClick={() => void exportLabels()}>
            Export…
          </button>
        </Row>
      </Section>
    </div>
  );
}
