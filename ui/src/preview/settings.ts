// Sample data for the settings pages: the profile, login item, backups, sources, models, the
// cloud connection, sharing rules and the shared history, each changing as the real one would.
import type { ChatModelStatus, CloudStatus, SharedEntry, SharingRules } from "../bridge/records";
import { definePreview } from "./registry";

const now = () => Math.floor(Date.now() / 1000);

const GB = 1_000_000_000;

let login: "on" | "off" = "off";
let rules: SharingRules = { sharedSources: ["notes", "imessage"], privateChats: [], confirmBeforeSending: true };
let cloud: CloudStatus = {
  provider: null,
  label: null,
  model: null,
  models: [],
  keyHint: null,
  claudeCodeInstalled: true,
};
let log: SharedEntry[] = [
  {
    at: now() - 3600,
    to: "Claude (Anthropic) · claude-sonnet",
    question: "When is the flat inspection?",
    passages: [
      { source: "imessage", heading: "Maya", text: "The inspection is on Thursday at 10." },
      { source: "notes", heading: "Flat.md", text: "Inspection: bring the inventory list." },
    ],
  },
  {
    at: now() - 86400 * 2,
    to: "Claude (Anthropic) · claude-sonnet",
    question: "What did Jonas suggest for dinner?",
    passages: [{ source: "imessage", heading: "Jonas", text: "How about the Thai place on Friday?" }],
  },
];

const MODELS: Record<string, string[]> = {
  anthropic: ["claude-sonnet", "claude-haiku"],
  gemini: ["gemini-pro", "gemini-flash"],
  openai: ["gpt-large", "gpt-mini"],
  "claude-code": [],
};
const LABELS: Record<string, string> = {
  anthropic: "Claude",
  gemini: "Gemini",
  openai: "OpenAI",
  "claude-code": "Claude Code",
};

let chatModel: ChatModelStatus = {
  state: "missing",
  memoryGb: 32,
  downloaded: 0,
  total: Math.round(5.6 * GB),
  error: null,
  external: false,
};
let downloading = false;

definePreview({
  profile_set: ({ name, emails }) => {
    const clean = emails.map((e) => e.trim()).filter((e) => e !== "");
    if (clean.some((e) => !/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(e))) throw "Error: That doesn't look like an email address.";
    return { id: "preview", name: name.trim(), emails: [...new Set(clean)], createdAt: now() - 86400 * 40 };
  },
  login_item_status: () => login,
  set_login_item: ({ on }) => (login = on ? "on" : "off"),
  open_login_items_settings: () => null,
  backup_export: () => null,
  backup_import: () => [],
  promise_quality: () => ({
    hidingUnsure: false,
    hidden: 0,
    dismissRate: 0,
    verdicts: 14,
    selftest: {
      model: "Qwen3.5 9B",
      cases: 24,
      truePos: 21,
      falsePos: 2,
      falseNeg: 3,
      precision: 21 / 23,
      recall: 21 / 24,
      at: now() - 86400 * 5,
      problems: [],
    },
    warning: null,
  }),
  export_labels: () => ["/Users/sam/Library/Application Support/Quillet/labels.jsonl", 14],
  set_notes_dir: () => null,
  set_source_enabled: () => null,
  open_full_disk_access: () => {
    throw "There's no such settings page on this system.";
  },
  open_system_settings: () => {
    throw "There's no such settings page on this system.";
  },
  reindex: () => null,
  chat_model_status: () => chatModel,
  set_up_chat_model: async (_args, ctx) => {
    if (downloading) return null;
    downloading = true;
    // The download runs on: its progress arrives as "chat-model" broadcasts.
    void (async () => {
      while (downloading && chatModel.downloaded < chatModel.total) {
        chatModel = { ...chatModel, state: "downloading", downloaded: Math.min(chatModel.total, chatModel.downloaded + 0.4 * GB) };
        ctx.broadcast("chat-model", chatModel);
        await ctx.wait(400);
      }
      if (!downloading) return;
      chatModel = { ...chatModel, state: "verifying" };
      ctx.broadcast("chat-model", chatModel);
      await ctx.wait(800);
      chatModel = { ...chatModel, state: "starting" };
      ctx.broadcast("chat-model", chatModel);
      await ctx.wait(800);
      chatModel = { ...chatModel, state: "ready" };
      downloading = false;
      ctx.broadcast("chat-model", chatModel);
    })();
    return null;
  },
  cancel_chat_model: (_args, ctx) => {
    downloading = false;
    chatModel = { ...chatModel, state: "missing" };
    ctx.broadcast("chat-model", chatModel);
    return null;
  },
  cloud_connect: ({ provider, apiKey }) => {
    if (provider !== "claude-code" && (!apiKey || apiKey.trim().length < 8)) throw "The provider refused this key.";
    const models = MODELS[provider] ?? [];
    cloud = {
      provider,
      label: LABELS[provider] ?? provider,
      model: models[0] ?? null,
      models,
      keyHint: provider === "claude-code" ? null : `…${apiKey!.trim().slice(-4)}`,
      claudeCodeInstalled: true,
    };
    return cloud;
  },
  cloud_set_model: ({ model }) => (cloud = { ...cloud, model }),
  cloud_disconnect: () =>
    (cloud = { provider: null, label: null, model: null, models: [], keyHint: null, claudeCodeInstalled: true }),
  cloud_status: () => cloud,
  open_url: () => null,
  sharing_rules: () => rules,
  set_sharing_rules: ({ rules: r }) => (rules = r),
  shared_log: ({ limit }) => log.slice(0, limit ?? 200),
  clear_shared_log: () => {
    log = [];
    return null;
  },
});
