// The one typed map of the back end's 70 commands: each name with its arguments (keys as sent)
// and its result (as received). Optional arguments may be left out or sent as null; records in
// results carry every member, an empty optional as null.
import type { AskEvent } from "./events";
import type {
  Added,
  AiStatus,
  Brief,
  CalendarRange,
  CloudProvider,
  CloudStatus,
  ChatModelStatus,
  Draft,
  EngineSettings,
  EventDraft,
  ExtractionStatus,
  Fact,
  Health,
  IndexStatus,
  LoginItem,
  MessageChannel,
  PersonDetail,
  PersonSummary,
  PrefsObject,
  Profile,
  ProfileFile,
  PromiseQuality,
  RagScope,
  RagTurn,
  ReminderDraft,
  SearchHit,
  SharedEntry,
  SharingRules,
  StoredConversation,
  SuggestedAction,
  SyncReport,
  TopicDetail,
  TopicSummary,
  TrackRecord,
} from "./records";

/** A receiving function the bridge turns into the shell's streaming channel. */
export type Channel<T> = (message: T) => void;

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

type Opt<T> = T | null;

interface Cmd<A, R> {
  args: A;
  result: R;
}

export interface CommandMap {
  ask: Cmd<
    {
      question: string;
      k?: Opt<number>;
      think?: Opt<boolean>;
      history?: Opt<RagTurn[]>;
      scope?: Opt<RagScope>;
      engine?: Opt<string>;
      conversation?: Opt<string>;
      onEvent: Channel<AskEvent>;
    },
    null
  >;
  cancel_ask: Cmd<NoArgs, null>;
  confirm_share: Cmd<{ request: number; decision: string }, null>;
  search: Cmd<{ query: string; k?: Opt<number>; scope?: Opt<RagScope> }, SearchHit[]>;
  suggest_followups: Cmd<
    { question: string; answer: string; sources?: Opt<string[]>; engine?: Opt<string> },
    string[]
  >;
  suggest_action: Cmd<{ question: string; answer: string; engine?: Opt<string> }, SuggestedAction | null>;
  draft_message: Cmd<{ key: string; instruction?: Opt<string> }, Draft>;
  ai_status: Cmd<{ refresh?: Opt<boolean> }, AiStatus>;
  set_ai_settings: Cmd<{ settings: EngineSettings }, AiStatus>;
  llm_health: Cmd<NoArgs, Health>;
  chat_model_status: Cmd<NoArgs, ChatModelStatus>;
  set_up_chat_model: Cmd<NoArgs, null>;
  cancel_chat_model: Cmd<NoArgs, null>;
  cloud_status: Cmd<NoArgs, CloudStatus>;
  cloud_connect: Cmd<{ provider: CloudProvider; apiKey?: Opt<string> }, CloudStatus>;
  cloud_set_model: Cmd<{ model: string }, CloudStatus>;
  cloud_disconnect: Cmd<NoArgs, CloudStatus>;
  open_url: Cmd<{ url: string }, null>;
  index_status: Cmd<NoArgs, IndexStatus>;
  reindex: Cmd<NoArgs, null>;
  set_source_enabled: Cmd<{ id: string; enabled: boolean }, null>;
  set_whatsapp_enabled: Cmd<{ enabled: boolean }, null>;
  set_notes_dir: Cmd<{ path: string }, null>;
  list_chats: Cmd<NoArgs, StoredConversation[]>;
  open_note: Cmd<{ path: string }, null>;
  sharing_rules: Cmd<NoArgs, SharingRules>;
  set_sharing_rules: Cmd<{ rules: SharingRules }, SharingRules>;
  shared_log: Cmd<{ limit?: Opt<number> }, SharedEntry[]>;
  clear_shared_log: Cmd<NoArgs, null>;
  forget_shared_conversation: Cmd<{ conversation: string }, number>;
  daily_brief: Cmd<NoArgs, Brief>;
  dismiss_drift: Cmd<{ key: string }, null>;
  topics_list: Cmd<NoArgs, TopicSummary[]>;
  topic_detail: Cmd<{ id: number }, TopicDetail | null>;
  refresh_topics: Cmd<NoArgs, null>;
  plans_health: Cmd<NoArgs, string | null>;
  plan_feedback: Cmd<{ id: number; kind: string; path?: Opt<string> }, null>;
  people_list: Cmd<{ query?: Opt<string> }, PersonSummary[]>;
  person_detail: Cmd<{ key: string }, PersonDetail | null>;
  promises_list: Cmd<{ direction?: Opt<string>; includeDone?: Opt<boolean> }, Fact[]>;
  set_promise_status: Cmd<{ id: number; status: string }, null>;
  track_record: Cmd<{ days?: Opt<number> }, TrackRecord>;
  promise_quality: Cmd<NoArgs, PromiseQuality>;
  export_labels: Cmd<NoArgs, [string, number]>;
  extraction_status: Cmd<NoArgs, ExtractionStatus>;
  set_extraction_days: Cmd<{ days: number }, null>;
  set_extraction_stopped: Cmd<{ stopped: boolean }, null>;
  add_reminder: Cmd<{ reminder: ReminderDraft }, string>;
  promise_to_reminder: Cmd<{ id: number }, string>;
  sync_reminders: Cmd<NoArgs, SyncReport>;
  set_reminders_auto: Cmd<{ on: boolean }, SyncReport>;
  reminders_auto: Cmd<NoArgs, boolean>;
  set_reminder_completed: Cmd<{ appleId: string; completed: boolean }, null>;
  add_event: Cmd<{ event: EventDraft }, Added>;
  calendars_list: Cmd<NoArgs, string[]>;
  calendar_range: Cmd<{ from: number; to: number }, CalendarRange>;
  message_channel: Cmd<{ key: string }, MessageChannel | null>;
  open_message: Cmd<{ key: string; text: string; subject?: Opt<string> }, string>;
  open_system_settings: Cmd<{ pane: string }, null>;
  open_full_disk_access: Cmd<NoArgs, null>;
  open_login_items_settings: Cmd<NoArgs, null>;
  profile_get: Cmd<NoArgs, ProfileFile>;
  profile_set: Cmd<{ name: string; emails: string[] }, Profile>;
  prefs_set: Cmd<{ prefs: PrefsObject }, null>;
  backup_export: Cmd<{ path: string; conversations: unknown }, null>;
  backup_import: Cmd<{ path: string }, unknown>;
  set_login_item: Cmd<{ on: boolean }, LoginItem>;
  login_item_status: Cmd<NoArgs, LoginItem>;
  app_unlock: Cmd<{ reason: string }, boolean>;
  app_lock_available: Cmd<NoArgs, boolean>;
}

export type CommandName = keyof CommandMap;
export type ArgsOf<C extends CommandName> = CommandMap[C]["args"];
export type ResultOf<C extends CommandName> = CommandMap[C]["result"];

/** The argument list of `invoke`: the arguments may be left out when none is required. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export type InvokeRest<C extends CommandName> = {} extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/** Every command name, in the back end's table order (a name missing here fails the check). */
export const COMMAND_NAMES = [
  "ask",
  "cancel_ask",
  "confirm_share",
  "search",
  "suggest_followups",
  "suggest_action",
  "draft_message",
  "ai_status",
  "set_ai_settings",
  "llm_health",
  "chat_model_status",
  "set_up_chat_model",
  "cancel_chat_model",
  "cloud_status",
  "cloud_connect",
  "cloud_set_model",
  "cloud_disconnect",
  "open_url",
  "index_status",
  "reindex",
  "set_source_enabled",
  "set_whatsapp_enabled",
  "set_notes_dir",
  "list_chats",
  "open_note",
  "sharing_rules",
  "set_sharing_rules",
  "shared_log",
  "clear_shared_log",
  "forget_shared_conversation",
  "daily_brief",
  "dismiss_drift",
  "topics_list",
  "topic_detail",
  "refresh_topics",
  "plans_health",
  "plan_feedback",
  "people_list",
  "person_detail",
  "promises_list",
  "set_promise_status",
  "track_record",
  "promise_quality",
  "export_labels",
  "extraction_status",
  "set_extraction_days",
  "set_extraction_stopped",
  "add_reminder",
  "promise_to_reminder",
  "sync_reminders",
  "set_reminders_auto",
  "reminders_auto",
  "set_reminder_completed",
  "add_event",
  "calendars_list",
  "calendar_range",
  "message_channel",
  "open_message",
  "open_system_settings",
  "open_full_disk_access",
  "open_login_items_settings",
  "profile_get",
  "profile_set",
  "prefs_set",
  "backup_export",
  "backup_import",
  "set_login_item",
  "login_item_status",
  "app_unlock",
  "app_lock_available",
] as const satisfies readonly CommandName[];

// Both directions: every listed name is a command and every command is listed.
type Listed = (typeof COMMAND_NAMES)[number];
const everyCommandListed: Exclude<CommandName, Listed> extends never ? true : false = true;
void everyCommandListed;
