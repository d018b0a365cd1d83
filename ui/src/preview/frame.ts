// Sample data for what the frame itself asks: statuses, profile, badge, lock.
import type { Fact, IndexStatus, PrefsObject } from "../bridge/records";
import { definePreview } from "./registry";

const now = () => Math.floor(Date.now() / 1000);

export const sampleIndexStatus: IndexStatus = {
  notesDir: "/Users/sam/Notes",
  state: "idle",
  docs: 412,
  chunks: 3120,
  sources: [
    { id: "imessage", name: "Messages", enabled: true, chunks: 1840, lastSync: "2026-12-13T08:12:00Z", error: null },
    { id: "whatsapp", name: "WhatsApp", enabled: true, chunks: 2210, lastSync: "2026-12-13T08:12:00Z", error: null },
    { id: "mail", name: "Mail", enabled: true, chunks: 960, lastSync: "2026-12-13T08:10:00Z", error: null },
    { id: "calendar", name: "Calendar", enabled: true, chunks: 140, lastSync: "2026-12-13T08:10:00Z", error: null },
    { id: "reminders", name: "Reminders", enabled: false, chunks: 0, lastSync: null, error: null },
  ],
  whatsappEnabled: true,
  whatsappChunks: 2210,
  whatsappLastSync: "2026-12-13T08:12:00Z",
  progressDone: 0,
  progressTotal: 0,
  currentFile: null,
  lastError: null,
  notesDirError: null,
  embeddingOffline: false,
  failedFiles: [],
};

function samplePromise(id: number, text: string, person: string, daysAgo: number, dueInDays: number | null): Fact {
  const ts = now() - daysAgo * 86400;
  return {
    id,
    path: `imessage://chat/${id}/2026-12`,
    source: "imessage",
    kind: "promise",
    direction: "me",
    personKey: person.toLowerCase(),
    personName: person,
    text,
    due: dueInDays === null ? null : now() + dueInDays * 86400,
    ts,
    status: "open",
    quote: null,
    confidence: 0.9,
    resolvedAt: null,
    resolvedBy: null,
    resolvedQuote: null,
    reminderId: null,
  };
}

let prefs: PrefsObject | null = null;

definePreview({
  index_status: () => sampleIndexStatus,
  cloud_status: () => ({
    provider: null,
    label: null,
    model: null,
    models: [],
    keyHint: null,
    claudeCodeInstalled: false,
  }),
  ai_status: () => ({
    os: "26.1",
    apple: { available: false, whyNot: "Apple Intelligence isn't available in the browser preview.", reason: null },
    privateCloud: { available: false, whyNot: null, reason: null },
    privateCloudLimitReached: false,
    privateCloudLimitNear: false,
    plan: { engine: "local", deeper: false, autoPrivateCloud: false, notice: null },
    settings: { choice: "local", autoPrivateCloud: false, privateCloudConsent: false },
  }),
  set_ai_settings: ({ settings }) => ({
    os: "26.1",
    apple: { available: false, whyNot: "Apple Intelligence isn't available in the browser preview.", reason: null },
    privateCloud: { available: false, whyNot: null, reason: null },
    privateCloudLimitReached: false,
    privateCloudLimitNear: false,
    plan: { engine: settings.choice ?? "local", deeper: false, autoPrivateCloud: false, notice: null },
    settings,
  }),
  llm_health: () => ({ chat: true, embed: true, cloudOnly: false }),
  chat_model_status: () => ({
    state: "ready",
    memoryGb: 32,
    downloaded: 0,
    total: 0,
    error: null,
    external: false,
  }),
  extraction_status: () => ({
    done: 120,
    total: 120,
    running: false,
    paused: null,
    firstPassDone: true,
    etaSeconds: null,
    days: 30,
    shownDays: 30,
    stopped: false,
    cloud: false,
  }),
  promises_list: () => [
    samplePromise(1, "Send Maya the flat inventory", "Maya", 2, 1),
    samplePromise(2, "Book the table for Friday", "Jonas", 1, 3),
    samplePromise(3, "Review the grant draft", "Ana", 4, null),
  ],
  profile_get: () => ({
    profile: { id: "preview", name: "Sam Rivera", emails: ["sam@example.com"], createdAt: now() - 86400 * 40 },
    prefs,
  }),
  prefs_set: ({ prefs: p }) => {
    prefs = p;
    return null;
  },
  forget_shared_conversation: () => 0,
  cancel_ask: () => null,
  app_unlock: () => true,
  app_lock_available: () => true,
  list_chats: () => [
    { prefix: "imessage://chat/1", name: "Maya", lastActive: now() - 3600, source: "imessage" },
    { prefix: "whatsapp://chat/2", name: "Climbing crew", lastActive: now() - 7200, source: "whatsapp" },
  ],
});
