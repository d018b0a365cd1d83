// What the frame hands to the settings overlay and the introduction: its shared statuses, the
// engine choice and the handlers that change the frame's own state.
import type {
  AiStatus,
  ChatModelStatus,
  CloudStatus,
  Health,
  IndexStatus,
  NoticeActionId,
  Profile,
} from "../bridge";
import type { Page } from "./rules";

export interface GeneralPrefs {
  theme: "system" | "light" | "dark";
  lock: { enabled: boolean; idleMinutes: number };
}

export interface SettingsHost {
  index: IndexStatus | null;
  health: Health | null;
  cloud: CloudStatus | null;
  ai: AiStatus | null;
  /** The engine in use. */
  engine: string;
  /** Chooses an engine as the chat screen does. */
  chooseEngine(id: "apple" | "local" | "cloud"): void;
  /** A new answer-engine status the settings received. */
  aiChanged(status: AiStatus): void;
  /** Runs an answer-engine notice's action. */
  noticeAction(id: NoticeActionId): void;
  /** The frame's whole conversation list, for the backup. */
  conversations: unknown[];
  profile: Profile | null;
  setProfile(profile: Profile): void;
  general: GeneralPrefs;
  setGeneral(fields: Partial<GeneralPrefs>): void;
  showIntro(): void;
  startTour(): void;
  toast(text: string): void;
  /** The toast's text while one shows: the overlay repeats it above its backdrop. */
  toastText: string | null;
  /** A cloud status the settings received. */
  cloudChanged(status: CloudStatus): void;
  /** The conversations a backup brought, for the frame's import merge. */
  imported(conversations: unknown[]): void;
}

export interface OverlayProps {
  /** The open page, or null when the settings are closed. */
  page: Page | null;
  open(page: Page): void;
  close(): void;
  host: SettingsHost;
}

export type { ChatModelStatus };
