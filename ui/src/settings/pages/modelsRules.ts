// The Models page's rules: the chat and embedding model rows, Apple's private cloud, the engine
// choice and the cloud providers. The shapes below name only the members the rules read.
import type { CloudLike, Confirmation, HealthLike } from "../rules";

export interface ChatModelLike {
  state: string;
  memoryGb: number;
  downloaded: number;
  total: number;
  error: string | null;
  external: boolean;
  /** False when this build cannot download the model at all (absent from an older back end). */
  downloadable?: boolean;
}

export interface AppleLike {
  available: boolean;
  whyNot: string | null;
}

export interface AiLike {
  os: string;
  apple: AppleLike;
  privateCloud: AppleLike;
  privateCloudLimitReached: boolean;
  settings: { choice: string | null; autoPrivateCloud: boolean };
}

const MODEL_NAME = "Qwen3.5 9B";

/** Bytes as gigabytes of 10^9 bytes with one decimal. */
export const gb = (bytes: number) => (bytes / 1e9).toFixed(1);

export type Tone = "plain" | "busy" | "good" | "bad";

export interface ChatModelRow {
  description: string;
  descriptionTone: Tone;
  /** A button to press, or a state word. */
  control: { button: "Download" | "Resume" | "Pause" | "Try again" } | { word: string; tone: Tone };
  /** The download bar's fill in percent, while downloading or verifying. */
  bar: number | null;
  /** A sentence under the row: how to answer while the model cannot be had here. */
  note: string | null;
}

/** Said before any press while this build cannot download the model. */
export const NOT_DOWNLOADABLE =
  "To answer on this Mac, run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this Mac) and reopen Quillet. Or connect a cloud model below.";

export function downloadBar(downloaded: number, total: number): number {
  const pct = total > 0 ? (downloaded / total) * 100 : 0;
  return Math.min(100, Math.max(2, pct));
}

export function chatModelRow(s: ChatModelLike | null): ChatModelRow {
  const none = { descriptionTone: "plain" as Tone, bar: null, note: null };
  if (!s) return { ...none, description: MODEL_NAME, control: { word: "Checking", tone: "plain" } };
  switch (s.state) {
    case "missing": {
      if (s.downloadable === false) {
        return {
          ...none,
          description: `${MODEL_NAME} · this build of Quillet can't download it`,
          control: { word: "Not available", tone: "plain" },
          note: NOT_DOWNLOADABLE,
        };
      }
      const control = s.downloaded > 0 ? { button: "Resume" as const } : { button: "Download" as const };
      // A download that failed says why beside the button that would try it again.
      if (s.error) return { ...none, description: s.error, descriptionTone: "bad", control };
      return s.downloaded > 0
        ? { ...none, description: `${MODEL_NAME} · ${gb(s.downloaded)} of ${gb(s.total)} GB downloaded`, control }
        : { ...none, description: `${MODEL_NAME} · ${gb(s.total)} GB download, one time`, control };
    }
    case "downloading":
      return {
        ...none,
        description: `Downloading · ${gb(s.downloaded)} of ${gb(s.total)} GB`,
        control: { button: "Pause" },
        bar: downloadBar(s.downloaded, s.total),
      };
    case "verifying":
      return { ...none, description: "Checking the download…", control: { word: "Checking", tone: "busy" }, bar: downloadBar(s.downloaded, s.total) };
    case "starting":
      return { ...none, description: "Loading the model…", control: { word: "Starting", tone: "busy" } };
    case "ready":
      return { ...none, description: s.external ? `${MODEL_NAME} · a server you started` : MODEL_NAME, control: { word: "Running", tone: "good" } };
    case "failed":
      return { description: s.error || "Didn't start", descriptionTone: "bad", control: { button: "Try again" }, bar: null, note: null };
    default:
      return { ...none, description: MODEL_NAME, control: { word: "Checking", tone: "plain" } };
  }
}

export function embedRow(health: HealthLike | null): { description: string; word: string; tone: Tone } {
  if (!health) return { description: "", word: "Checking", tone: "plain" };
  return health.embed
    ? { description: "Built in · indexes and searches", word: "Running", tone: "good" }
    : { description: "Didn't start. Quit and reopen Quillet; if it keeps happening, reinstall it.", word: "Offline", tone: "bad" };
}

/** The macOS major version of a text such as "27.1". */
export function majorVersion(os: string): number {
  const n = Number.parseInt(os.split(".")[0] ?? "", 10);
  return Number.isFinite(n) ? n : 0;
}

export function privateCloudSection(
  ai: AiLike | null,
  engine: string,
): { checked: boolean; disabled: boolean; description: string } | null {
  if (!ai || majorVersion(ai.os) < 27) return null;
  const pc = ai.privateCloud;
  let description: string;
  if (pc.available && ai.privateCloudLimitReached) description = "Today's limit is reached. Answers stay on this Mac until it resets.";
  else if (pc.available) description = "Only when a question needs more of your sources than fit on this Mac.";
  else description = pc.whyNot || "Not available on this Mac.";
  return { checked: ai.settings.autoPrivateCloud, disabled: !(pc.available && engine === "apple"), description };
}

export interface EngineChoice {
  id: "apple" | "local" | "cloud";
  label: string;
  on: boolean;
  disabled: boolean;
  description: string;
}

export const isCloudOnly = (health: HealthLike | null, chat: ChatModelLike | null) =>
  !!health?.cloudOnly || chat?.state === "cloudOnly";

/** The three choices of "Answer with", Apple's only once the answer-engine status is known. */
export function engineChoices(
  ai: AiLike | null,
  engine: string,
  health: HealthLike | null,
  chat: ChatModelLike | null,
  cloud: CloudLike | null,
): EngineChoice[] {
  const inUse = engine === "privateCloud" ? "apple" : engine;
  const out: EngineChoice[] = [];
  if (ai) {
    out.push({
      id: "apple",
      label: "Apple Intelligence",
      on: inUse === "apple",
      disabled: !ai.apple.available,
      description: ai.apple.available
        ? "Built into macOS. Private: runs on this Mac, no download."
        : ai.apple.whyNot || "Not available on this Mac.",
    });
  }
  const cloudOnly = isCloudOnly(health, chat);
  // A model this build cannot download could never answer: not offered as a choice.
  const unobtainable = chat?.state === "missing" && chat.downloadable === false;
  out.push({
    id: "local",
    label: ai ? "Quillet's model" : "This Mac",
    on: inUse === "local",
    disabled: cloudOnly || unobtainable,
    description: cloudOnly
      ? `Needs 16 GB of memory. This Mac has ${chat ? `${chat.memoryGb} GB` : "less"}.`
      : unobtainable
        ? "This build of Quillet can't download it. See below for another way to answer on this Mac."
        : "Private and works offline. Nothing leaves this Mac.",
  });
  const provider = cloud?.provider ?? null;
  out.push({
    id: "cloud",
    label: ai ? "Your own API key" : "Cloud model",
    on: inUse === "cloud",
    disabled: provider === null,
    description:
      provider !== null
        ? `${cloud?.label || displayName(provider)} · faster, sees only the passages each question needs`
        : "Connect a provider below to use it.",
  });
  return out;
}

export interface Provider {
  id: "anthropic" | "gemini" | "openai";
  button: string;
  placeholder: string;
  displayName: string;
  /** The provider's own page where a key is made. */
  keyPage: string;
}

export const PROVIDERS: Provider[] = [
  {
    id: "anthropic",
    button: "Claude",
    placeholder: "sk-ant-…",
    displayName: "Claude (Anthropic)",
    keyPage: "https://console.anthropic.com/settings/keys",
  },
  {
    id: "gemini",
    button: "Gemini",
    placeholder: "AIza…",
    displayName: "Google Gemini",
    keyPage: "https://aistudio.google.com/apikey",
  },
  {
    id: "openai",
    button: "OpenAI",
    placeholder: "sk-…",
    displayName: "OpenAI",
    keyPage: "https://platform.openai.com/api-keys",
  },
];

export function displayName(provider: string): string {
  if (provider === "claude-code") return "Claude Code (your Claude plan)";
  return PROVIDERS.find((p) => p.id === provider)?.displayName ?? provider;
}

/** The model list: the current model first when the provider no longer offers it. */
export function modelOptions(cloud: CloudLike): string[] {
  if (cloud.model && !cloud.models.includes(cloud.model)) return [cloud.model, ...cloud.models];
  return cloud.models;
}

export function disconnectConfirmation(provider: string): Confirmation {
  return {
    title: `Disconnect ${displayName(provider)}?`,
    body: "The saved key is removed from this Mac. Questions will be answered on this Mac until you connect again.",
    confirm: "Disconnect",
    danger: true,
  };
}
