// The window's keys: Esc stops a running question, Ctrl/Cmd+N a new conversation, Ctrl/Cmd+,
// the settings (again: closes them), Ctrl/Cmd+\ the sidebar, and "/" the question field.
import { useEffect } from "react";
import type { Now } from "./now";
import type { Section, SectionChange } from "./prefs";

interface ShortcutDeps {
  latest: Now;
  composerEl: { readonly current: HTMLTextAreaElement | null };
  stopQuestion(): void;
  /** Ctrl/Cmd+N: the chat view with a new conversation, the settings closed. */
  newChat(): void;
  openSettings(page: string): void;
  closeSettingsNow(): void;
  setPrefs<S extends Section>(section: S, change: SectionChange<S>): void;
}

export function useShortcuts({ latest, composerEl, stopQuestion, newChat, openSettings, closeSettingsNow, setPrefs }: ShortcutDeps) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // An Esc or key already handled (a dialog, popover or menu closing) goes no further.
      if (e.defaultPrevented || e.isComposing) return;
      const s = latest.current;
      const mod = e.metaKey || e.ctrlKey;
      if (e.key === "Escape") {
        if (s.running && s.settingsPage === null) {
          e.preventDefault();
          stopQuestion();
        }
        return;
      }
      if (mod && !e.altKey && !e.shiftKey) {
        const key = e.key.toLowerCase();
        if (key === "n") {
          e.preventDefault();
          newChat();
        } else if (key === ",") {
          e.preventDefault();
          if (s.settingsPage !== null) closeSettingsNow();
          else openSettings("sources");
        } else if (key === "\\") {
          e.preventDefault();
          setPrefs("app", (a) => ({ sidebar: !a.sidebar }));
        }
        return;
      }
      if (e.key === "/" && !mod && !e.altKey) {
        const t = e.target as HTMLElement | null;
        const typing = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable);
        if (!typing && composerEl.current) {
          e.preventDefault();
          composerEl.current.focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [latest, composerEl, stopQuestion, newChat, openSettings, closeSettingsNow, setPrefs]);
}
