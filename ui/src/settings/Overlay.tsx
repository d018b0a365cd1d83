// The settings overlay: the page list on the left (a row on top in a narrow window), a bar with
// the way back and the close button, and the open page, rebuilt whenever the page changes.
import * as Dialog from "@radix-ui/react-dialog";
import {
  ArrowLeft,
  BookOpen,
  Cpu,
  Database,
  FolderSync,
  Info,
  Lock,
  Settings2,
  TriangleAlert,
  CircleAlert,
  X,
} from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import type { OverlayProps } from "./host";
import { CheckingProvider, type PageProps } from "./page";
import { ConfirmProvider, returnFocus, type ConfirmControl } from "./parts";
import {
  entryLabel,
  litEntry,
  modelsBadge,
  PAGE_LIST,
  pageKey,
  parentOf,
  profileEntry,
  sourcesBadge,
  type Page,
  type PageId,
} from "./rules";
import { ProfilePage } from "./pages/profile";
import { GeneralPage } from "./pages/general";
import { HowPage } from "./pages/how";
import { AboutPage } from "./pages/about";
import { SourcePage, SourcesPage } from "./pages/sources";
import { ModelsPage } from "./pages/models";
import { HistoryPage, PrivacyPage } from "./pages/privacy";
import { StoragePage } from "./pages/storage";
import "./settings.css";
import { here } from "../lib/platform";

// ---- The overlay ----

const ICONS: Record<PageId, ReactNode> = {
  profile: null,
  general: <Settings2 aria-hidden size={16} />,
  how: <BookOpen aria-hidden size={16} />,
  sources: <FolderSync aria-hidden size={16} />,
  models: <Cpu aria-hidden size={16} />,
  privacy: <Lock aria-hidden size={16} />,
  storage: <Database aria-hidden size={16} />,
  about: <Info aria-hidden size={16} />,
  source: null,
  history: null,
};

function PageBody({ page, host, open }: { page: Page } & PageProps) {
  switch (page.id) {
    case "profile":
      return <ProfilePage host={host} open={open} />;
    case "general":
      return <GeneralPage host={host} open={open} />;
    case "how":
      return <HowPage host={host} open={open} />;
    case "sources":
      return <SourcesPage host={host} open={open} />;
    case "source":
      return <SourcePage host={host} open={open} id={page.source ?? ""} />;
    case "models":
      return <ModelsPage host={host} open={open} />;
    case "privacy":
      return <PrivacyPage host={host} open={open} />;
    case "history":
      return <HistoryPage host={host} open={open} />;
    case "storage":
      return <StoragePage host={host} open={open} />;
    case "about":
      return <AboutPage host={host} open={open} />;
  }
}

function PageList({ page, host, open }: { page: Page } & PageProps) {
  const lit = litEntry(page.id);
  const entry = profileEntry(host.profile?.name);
  const sources = sourcesBadge(host.index);
  const models = modelsBadge(host.health, host.cloud);
  return (
    <nav className="set-list" aria-label="Settings pages">
      {PAGE_LIST.map((p) => {
        const current = lit === p.id;
        const common = {
          type: "button" as const,
          className: current ? "set-entry set-entry-on" : "set-entry",
          "aria-current": current ? ("page" as const) : undefined,
          onClick: () => open({ id: p.id }),
        };
        if (p.id === "profile") {
          return (
            <button key={p.id} {...common} className={`${common.className} set-entry-profile`}>
              <span className="set-avatar" aria-hidden>
                {entry.initials}
              </span>
              <span className="set-entry-text">
                <span className="set-entry-name">{entry.name}</span>
                <span className="set-entry-line">{here(entry.line)}</span>
              </span>
            </button>
          );
        }
        return (
          <button key={p.id} {...common}>
            {ICONS[p.id]}
            <span className="set-entry-label">{p.label}</span>
            {p.id === "sources" && sources && (
              <span className="set-badge set-badge-warning" title={sources} role="img" aria-label={sources}>
                <TriangleAlert aria-hidden size={14} />
              </span>
            )}
            {p.id === "models" && models && (
              <span className="set-badge set-badge-bad" title={models} role="img" aria-label={models}>
                <CircleAlert aria-hidden size={14} />
              </span>
            )}
          </button>
        );
      })}
    </nav>
  );
}

export function SettingsOverlay({ page, open, close, host }: OverlayProps) {
  const parent = page ? parentOf(page.id) : null;
  const confirm = useRef<ConfirmControl | null>(null);
  const from = useRef<Element | null>(null);

  // Esc is handled here, before the dialog library sees it: its layer stack catches up with a
  // confirmation that just opened or closed only a few tasks later, and an Esc in that gap closed
  // the settings under an open confirmation, or nothing at all. The state is read at the moment.
  const now = useRef({ page, parent, open, close });
  now.current = { page, parent, open, close };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
      const s = now.current;
      if (s.page === null) return;
      // It goes no further: not to the frame (a running question keeps running), not to a page.
      e.preventDefault();
      e.stopPropagation();
      if (confirm.current?.asking()) {
        confirm.current.cancel();
      } else if (s.parent) {
        s.open({ id: s.parent });
        now.current = { ...s, page: { id: s.parent }, parent: null };
      } else {
        s.close();
        now.current = { ...s, page: null, parent: null };
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <Dialog.Root open={page !== null} onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay
          className="set-backdrop"
          onClick={(e) => {
            // A press on the dimmed backdrop, outside the panel, closes the settings.
            if (e.target === e.currentTarget) close();
          }}
        />
        <Dialog.Content
          className="set-panel"
          aria-describedby={undefined}
          onOpenAutoFocus={() => {
            from.current = document.activeElement;
          }}
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            const to = from.current;
            from.current = null;
            returnFocus(to);
          }}
          // Esc and outside presses are handled above.
          onEscapeKeyDown={(e) => e.preventDefault()}
          onPointerDownOutside={(e) => e.preventDefault()}
        >
          <Dialog.Title className="set-sr-only">Settings</Dialog.Title>
          {page && (
            <CheckingProvider index={host.index}>
              <ConfirmProvider control={confirm}>
                <PageList page={page} host={host} open={open} />
                <div className="set-main">
                  <div className="set-bar-top">
                    {parent && (
                      <button type="button" className="set-back" onClick={() => open({ id: parent })}>
                        <ArrowLeft aria-hidden size={16} />
                        {entryLabel(parent)}
                      </button>
                    )}
                    <Dialog.Close className="set-close" title="Close (Esc)" aria-label="Close (Esc)">
                      <X aria-hidden size={16} />
                    </Dialog.Close>
                  </div>
                  {/* Keyed by the page as well: a new page opens at its top, not at the scroll
                      position the previous one was left at. */}
                  <div className="set-page" key={pageKey(page)}>
                    <PageBody page={page} host={host} open={open} />
                  </div>
                  <div className="set-toast-region" role="status" aria-live="polite">
                    {host.toastText !== null && <div className="set-toast">{host.toastText}</div>}
                  </div>
                </div>
              </ConfirmProvider>
            </CheckingProvider>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
