// The records the back end sends, member for member as it writes them. Every member is present;
// an empty optional is null. Numbers that the back end writes as 64-bit integers arrive as
// JavaScript numbers (request numbers and counters stay far below 2^53).

// ---- Store and indexing ----

export interface SearchHit {
  chunkId: number;
  path: string;
  source: string;
  title: string;
  heading: string;
  content: string;
  distance: number;
  /** Unix seconds; null for notes. */
  timestamp: number | null;
}

/** One conversation of another application, as "list_chats" names it. */
export interface StoredConversation {
  prefix: string;
  name: string;
  /** Unix seconds. */
  lastActive: number;
  source: string;
  /** The number, handle or address, for a name that another conversation has too (absent from
   *  an older back end). */
  address?: string | null;
}

export interface SourceStatus {
  id: string;
  name: string;
  enabled: boolean;
  chunks: number;
  lastSync: string | null;
  error: string | null;
}

export type IndexState = "idle" | "scanning" | "indexing";

/** A notes file the indexer could not read, with the sentence it logged for it. */
export interface FailedFile {
  path: string;
  reason: string;
}

export interface IndexStatus {
  notesDir: string | null;
  state: IndexState;
  docs: number;
  chunks: number;
  sources: SourceStatus[];
  whatsappEnabled: boolean;
  whatsappChunks: number;
  whatsappLastSync: string | null;
  progressDone: number;
  progressTotal: number;
  currentFile: string | null;
  lastError: string | null;
  /** Why the chosen notes folder cannot be read ("No such file or directory", …). */
  notesDirError?: string | null;
  /** The embedding server does not answer: notes indexing waits for it. */
  embeddingOffline?: boolean;
  /** Every notes file whose last attempt failed, by path; empty when all were read. */
  failedFiles: FailedFile[];
}

// ---- Models and engines ----

export type ChatModelState =
  | "cloudOnly"
  | "missing"
  | "downloading"
  | "verifying"
  | "starting"
  | "ready"
  | "failed";

export interface ChatModelStatus {
  state: ChatModelState;
  memoryGb: number;
  downloaded: number;
  total: number;
  error: string | null;
  external: boolean;
  /** False when this build cannot download the model (absent from an older back end). */
  downloadable?: boolean;
}

export type CloudProvider = "anthropic" | "gemini" | "openai" | "claude-code";

/** Engine levels the router decides between. */
export type EngineLevel = "apple" | "privateCloud" | "local" | "cloud";

export type NoticeActionId =
  | "updateMacos"
  | "turnOnAppleIntelligence"
  | "retry"
  | "downloadModel"
  | "useKey";

export interface NoticeAction {
  id: NoticeActionId;
  label: string;
}

export interface Notice {
  kind: "deeperNeedsUpdate" | "appleUnavailable";
  text: string;
  actions: NoticeAction[];
  blocking: boolean;
}

export interface Plan {
  engine: EngineLevel | null;
  deeper: boolean;
  autoPrivateCloud: boolean;
  notice: Notice | null;
}

export interface EngineSettings {
  choice: EngineLevel | null;
  autoPrivateCloud: boolean;
  privateCloudConsent: boolean;
}

export interface AppleModelStatus {
  available: boolean;
  whyNot: string | null;
  reason: string | null;
}

export interface AiStatus {
  os: string;
  apple: AppleModelStatus;
  privateCloud: AppleModelStatus;
  privateCloudLimitReached: boolean;
  privateCloudLimitNear: boolean;
  plan: Plan;
  settings: EngineSettings;
}

export interface CloudStatus {
  provider: CloudProvider | null;
  label: string | null;
  model: string | null;
  models: string[];
  keyHint: string | null;
  claudeCodeInstalled: boolean;
}

export interface Health {
  chat: boolean;
  embed: boolean;
  cloudOnly: boolean;
}

export interface Draft {
  text: string;
  draftedBy: string;
}

// ---- Question answering ----

/** An earlier turn sent with "ask". */
export interface RagTurn {
  question: string;
  answer: string;
  shared: boolean;
}

/** The wire form of a search scope: {} for everything. */
export interface RagScope {
  source?: string | null;
  chat?: string | null;
}

export interface SharingRules {
  sharedSources: string[];
  privateChats: string[];
  confirmBeforeSending: boolean;
}

export interface SharedPassage {
  source: string;
  heading: string;
  text: string;
}

export interface SharedEntry {
  /** Unix seconds. */
  at: number;
  to: string;
  question: string;
  passages: SharedPassage[];
  /** Written only when the entry belongs to a conversation. */
  conversation?: string;
}

// ---- Connectors and actions ----

export interface CalEvent {
  id: string;
  title: string;
  start: number;
  end: number | null;
  allDay: boolean;
  calendar: string;
  calendarId: number;
  color: string | null;
  location: string | null;
  notes: string | null;
}

export interface CalReminder {
  id: string;
  title: string;
  notes: string | null;
  due: number | null;
  allDay: boolean;
  completed: boolean;
  completedAt: number | null;
  flagged: boolean;
  priority: number;
  list: string;
  appleId: string | null;
}

export interface CalendarRange {
  events: CalEvent[];
  reminders: CalReminder[];
  calendarError: string | null;
  remindersError: string | null;
}

export interface MessageAction {
  kind: "message";
  personKey: string;
  personName: string;
  instruction: string;
}

export interface ReminderAction {
  kind: "reminder";
  title: string;
  due: string | null;
  notes: string | null;
}

export interface EventAction {
  kind: "event";
  title: string;
  /** "%Y-%m-%d" for an all-day event, else "%Y-%m-%dT%H:%M", local. */
  start: string;
  allDay: boolean;
  durationMinutes: number;
  notes: string | null;
}

export type SuggestedAction = MessageAction | ReminderAction | EventAction;

/** The argument "event" of "add_event". */
export interface EventDraft {
  title: string;
  start: string;
  end: string | null;
  allDay: boolean;
  notes: string | null;
  calendar: string | null;
}

/** The argument "reminder" of "add_reminder". */
export interface ReminderDraft {
  title: string;
  due: string | null;
  notes: string | null;
}

export interface Added {
  via: "calendar" | "file";
  calendar: string | null;
  /** The event file handed on for "file" (absent from an older back end). */
  file?: string | null;
}

export interface MessageChannel {
  kind: "whatsapp" | "imessage" | "mail";
  prefix: string;
  address: string | null;
  prefill: boolean;
  isGroup: boolean;
}

export interface SyncReport {
  added: number;
  closed: number;
  ticked: number;
}

// ---- Commitments ----

export interface Fact {
  id: number;
  path: string;
  source: string;
  kind: "promise" | "decision";
  direction: "me" | "them" | null;
  personKey: string | null;
  personName: string | null;
  text: string;
  /** Unix seconds. */
  due: number | null;
  ts: number;
  status: "open" | "done" | "dismissed";
  quote: string | null;
  confidence: number | null;
  resolvedAt: number | null;
  resolvedBy: "auto" | "user" | "reminders" | null;
  resolvedQuote: string | null;
  reminderId: string | null;
}

export interface TimelineItem {
  path: string;
  source: string;
  heading: string;
  content: string;
  ts: number;
  mention: boolean;
}

export interface PersonSummary {
  key: string;
  name: string;
  kind: "person" | "group";
  sources: string[];
  lastContact: number | null;
  openPromises: number;
}

export interface Reliability {
  youKept: number;
  youTotal: number;
  theyKept: number;
  theyTotal: number;
}

export interface PersonDetail {
  person: PersonSummary;
  /** [prefix, source] pairs. */
  conversations: [string, string][];
  timeline: TimelineItem[];
  promises: Fact[];
  decisions: Fact[];
  upcoming: TimelineItem[];
  groups: string[];
  reliability: Reliability;
}

export interface TrackRecord {
  kept: number;
  keptWithDue: number;
  onTime: number;
  open: number;
  overdue: number;
  closedForYou: number;
  owedKept: number;
  owedOpen: number;
  days: number;
}

export interface SelftestScore {
  model: string;
  cases: number;
  truePos: number;
  falsePos: number;
  falseNeg: number;
  precision: number;
  recall: number;
  at: number;
  problems: string[];
}

export interface PromiseQuality {
  hidingUnsure: boolean;
  hidden: number;
  dismissRate: number;
  verdicts: number;
  selftest: SelftestScore | null;
  warning: string | null;
}

export interface ExtractionStatus {
  done: number;
  total: number;
  running: boolean;
  paused: string | null;
  firstPassDone: boolean;
  etaSeconds: number | null;
  days: number;
  shownDays: number;
  stopped: boolean;
  cloud: boolean;
}

// ---- Insights ----

export interface BriefEventInfo {
  start: number;
  end: number | null;
  allDay: boolean;
  title: string;
  place: string | null;
  notes: string | null;
  calendar: string;
}

export interface PersonContext {
  key: string;
  name: string;
  open: string[];
  lastMessage: string | null;
  lastTs: number | null;
}

export interface BriefEvent {
  event: BriefEventInfo;
  people: PersonContext[];
}

export interface Drift {
  key: string;
  name: string;
  usualDays: number;
  sinceDays: number;
  lastTs: number;
}

export interface Unreplied {
  key: string;
  name: string;
  source: string;
  text: string;
  ts: number;
  question: boolean;
}

export interface Brief {
  today: BriefEvent[];
  tomorrow: BriefEvent[];
  due: Fact[];
  waitingOnYou: Unreplied[];
  decisions: Fact[];
  openPromises: number;
  goingQuiet: Drift[];
  record: TrackRecord;
}

export interface PlanNext {
  ts: number;
  allDay: boolean;
  what: string;
}

export interface TopicSummary {
  id: number;
  title: string;
  summary: string | null;
  status: "planning" | "decided" | "done";
  decided: string[];
  open: string[];
  next: PlanNext | null;
  items: number;
  sources: string[];
  /** [person key, name] pairs. */
  people: [string, string][];
  firstTs: number;
  lastTs: number;
}

export interface TopicDetail {
  topic: TopicSummary;
  timeline: TimelineItem[];
  promises: Fact[];
  decisions: Fact[];
}

// ---- Shell ----

export interface Profile {
  id: string;
  name: string;
  emails: string[];
  /** Unix seconds. */
  createdAt: number;
}

/** The stored preferences, passed through unchanged. */
export type PrefsObject = Record<string, unknown>;

export interface ProfileFile {
  profile: Profile;
  prefs: PrefsObject | null;
}

export type LoginItem = "on" | "off" | "needsApproval" | "unavailable";
