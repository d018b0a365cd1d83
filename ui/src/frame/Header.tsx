// The main area's header: show-sidebar button, the view's title, the preview pill and warning.
import { PanelLeftOpen, TriangleAlert } from "lucide-react";
import { useFrame } from "./context";
import { headerWarning } from "./status";
import { shortcut } from "../lib/platform";

export function Header({ title }: { title: string }) {
  const f = useFrame();
  const warning = headerWarning(f.health, f.engine, f.cloudStatus, f.aiStatus);
  return (
    <header className="header">
      {!f.prefs.app.sidebar && (
        <button
          type="button"
          className="icon-button"
          title={`Show sidebar (${shortcut("\\")})`}
          aria-label={`Show sidebar (${shortcut("\\")})`}
          onClick={() => f.setPrefs("app", { sidebar: true })}
        >
          <PanelLeftOpen size={16} aria-hidden />
        </button>
      )}
      <h1 className="header-title" title={title} tabIndex={-1}>
        {title}
      </h1>
      <span className="header-spacer" />
      {!f.inShell && <span className="pill pill-preview">Browser preview · sample data</span>}
      {warning !== null && (
        <button type="button" className="pill pill-warning" onClick={() => f.openSettings("models")}>
          <TriangleAlert size={14} aria-hidden />
          <span>{warning}</span>
        </button>
      )}
    </header>
  );
}
