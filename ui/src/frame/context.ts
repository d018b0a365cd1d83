// What the frame shares with every screen, the settings and the introduction.
import { createContext, useContext } from "react";
import type { AiStatus, ChatModelStatus, CloudStatus, Health, IndexStatus, Profile } from "../bridge/records";
import type { Conversation, Scope, TurnMode } from "./conversations";
import type { Prefs, Section, SectionChange } from "./prefs";
import type { EngineId } from "./status";
import type { View } from "./view";

export interface RunningQuestion {
  conversationId: string;
  turnId: string;
}

export interface ComposerState {
  mode: TurnMode;
  text: string;
  scope: Scope;
}

export type IntroKind = "intro" | "tour";

export interface FrameApi {
  inShell: boolean;
  /** The window is narrow (760 px or less): the sidebar lies over the main area. */
  narrow: boolean;

  view: View;
  navigate(view: View): void;

  indexStatus: IndexStatus | null;
  health: Health | null;
  /** Quillet's own chat model: its state and whether this build can download it. */
  chatModel: ChatModelStatus | null;
  cloudStatus: CloudStatus | null;
  aiStatus: AiStatus | null;
  setAiStatus(status: AiStatus): void;
  /** Asks for the answer-engine status again; a reply older than a newer request is dropped. */
  refreshAiStatus(refresh: boolean): void;
  /** The settings' changed cloud status, with its effect on the engine choice. */
  changeCloudStatus(status: CloudStatus): void;
  /** The engine a question would go to now. */
  engine: EngineId;
  /** Chooses an engine ("privateCloud" is stored as "apple"); failures go to the toast. */
  chooseEngine(id: EngineId | null, extra?: { autoPrivateCloud?: boolean }): Promise<void>;

  profile: Profile | null;
  setProfile(profile: Profile): void;
  prefs: Prefs;
  setPrefs<S extends Section>(section: S, change: SectionChange<S>): void;

  conversations: Conversation[];
  /** Changes the list; the change is stored by the frame's save rule. */
  updateConversations(change: (list: Conversation[]) => Conversation[]): void;
  selectedId: string | null;
  /** Opens a conversation as the sidebar does (null: none). */
  chooseConversation(id: string | null): void;
  /** Selects without the sidebar's side effects. */
  setSelectedId(id: string | null): void;
  togglePin(id: string): void;
  deleteConversation(id: string): void;
  /** Merges conversations from a backup, then takes the profile and preferences again. */
  importConversations(imported: unknown): void;

  running: RunningQuestion | null;
  setRunning(running: RunningQuestion | null): void;
  /** Invokes "cancel_ask" (failures ignored). */
  stopQuestion(): void;
  /** Stops a running question, clears the selection and the composer, and focuses it. */
  newConversation(): void;

  composer: ComposerState;
  setComposer(change: Partial<ComposerState> | ((c: ComposerState) => Partial<ComposerState>)): void;
  /** The chat screen hands its text area here, so the frame can focus it. */
  registerComposer(element: HTMLTextAreaElement | null): void;
  focusComposer(): void;

  /** A question handed over from another screen, waiting for the chat view. */
  pendingQuestion: string | null;
  askFromAnotherScreen(question: string): void;
  /** Takes the pending question (once). */
  takePendingQuestion(): string | null;

  /** The count of open promises in the sidebar's badge. */
  badge: number;

  settingsPage: string | null;
  openSettings(page: string): void;
  closeSettings(): void;
  intro: IntroKind | null;
  showIntro(kind: IntroKind): void;
  closeIntro(): void;

  locked: boolean;
  toast: string | null;
  showToast(text: string): void;
}

export const FrameContext = createContext<FrameApi | null>(null);

export function useFrame(): FrameApi {
  const api = useContext(FrameContext);
  if (!api) throw new Error("useFrame outside the frame");
  return api;
}
