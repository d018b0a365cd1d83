// The preferences: three sections kept in local storage and mirrored to the back end.
import { defaultStore, hasKey, readJson, writeText, type KeyValueStore } from "../lib/storage";

export const PREFS_KEY = "vantel.prefs.v2";
export const LEGACY_APP_KEY = "vantel.prefs.v1";
export const LEGACY_CALENDAR_KEY = "vantel.calendar";

export type ThemeChoice = "system" | "light" | "dark";

export interface AppPrefs {
  think: boolean;
  sidebar: boolean;
  useCloud: boolean;
  onboarded?: boolean;
  aiNoteDismissed?: boolean;
  [more: string]: unknown;
}

export interface LockPrefs {
  enabled: boolean;
  idleMinutes: number;
}

export interface GeneralPrefs {
  theme: ThemeChoice;
  lock: LockPrefs;
  [more: string]: unknown;
}

export interface CalendarPrefs {
  mode: string;
  reminders: boolean;
  promises: boolean;
  hidden: string[];
  [more: string]: unknown;
}

export interface Prefs {
  app: AppPrefs;
  general: GeneralPrefs;
  calendar: CalendarPrefs;
}

export type Section = keyof Prefs;

export const DEFAULT_PREFS: Prefs = {
  app: { think: false, sidebar: true, useCloud: false },
  general: { theme: "system", lock: { enabled: false, idleMinutes: 15 } },
  calendar: { mode: "month", reminders: true, promises: true, hidden: [] },
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

// A stored field of the wrong type keeps its default, so a damaged value never breaks a screen.
function fieldFits(def: unknown, value: unknown): boolean {
  if (def === undefined) return true;
  if (Array.isArray(def)) return Array.isArray(value);
  return typeof def === typeof value && isObj(def) === isObj(value);
}

function laidOver<T extends Obj>(defaults: T, stored: unknown): T {
  const out: Obj = { ...defaults };
  if (!isObj(stored)) return out as T;
  for (const [key, value] of Object.entries(stored)) {
    if (value !== undefined && fieldFits(defaults[key], value)) out[key] = value;
  }
  return out as T;
}

function readLock(v: unknown): LockPrefs {
  // A stored lock replaces the whole default lock.
  if (!isObj(v)) return { ...DEFAULT_PREFS.general.lock };
  const minutes = v.idleMinutes;
  return {
    enabled: v.enabled === true,
    idleMinutes: typeof minutes === "number" && Number.isFinite(minutes) && minutes >= 0 ? minutes : 0,
  };
}

/** The preferences from a stored object: each section laid over its defaults, one level deep. */
export function readPrefs(stored: unknown): Prefs {
  const s = isObj(stored) ? stored : {};
  const general = laidOver(DEFAULT_PREFS.general, s.general);
  if (isObj(s.general) && "lock" in s.general) general.lock = readLock(s.general.lock);
  else general.lock = { ...DEFAULT_PREFS.general.lock };
  if (!["system", "light", "dark"].includes(general.theme)) general.theme = "system";
  const calendar = laidOver(DEFAULT_PREFS.calendar, s.calendar);
  calendar.hidden = calendar.hidden.filter((h): h is string => typeof h === "string");
  return { app: laidOver(DEFAULT_PREFS.app, s.app), general, calendar };
}

/**
 * The stored preferences object as the page keeps it: "vantel.prefs.v2", or, when that key is
 * absent, the older keys as the sections `app` and `calendar`. Unreadable gives {}.
 */
export function loadStoredPrefs(store: KeyValueStore | null = defaultStore()): Obj {
  if (hasKey(PREFS_KEY, store)) {
    const v = readJson(PREFS_KEY, store);
    return isObj(v) ? v : {};
  }
  const out: Obj = {};
  const app = readJson(LEGACY_APP_KEY, store);
  if (isObj(app)) out.app = app;
  const calendar = readJson(LEGACY_CALENDAR_KEY, store);
  if (isObj(calendar)) out.calendar = calendar;
  return out;
}

export function savePrefs(prefs: Prefs, store: KeyValueStore | null = defaultStore()): boolean {
  return writeText(PREFS_KEY, JSON.stringify(prefs), store);
}

export type SectionChange<S extends Section> = Partial<Prefs[S]> | ((current: Prefs[S]) => Partial<Prefs[S]>);

/** The preferences with one section changed: the current section with the given fields over it. */
export function changeSection<S extends Section>(prefs: Prefs, section: S, change: SectionChange<S>): Prefs {
  const current = prefs[section];
  const fields = typeof change === "function" ? change(current) : change;
  return { ...prefs, [section]: { ...current, ...fields } };
}

/** Whether idle relock applies: the lock is on and a number of minutes is chosen. */
export function idleRelockOn(lock: LockPrefs): boolean {
  return lock.enabled && lock.idleMinutes > 0;
}

/** Whether the window has been idle long enough to lock. */
export function idleExpired(lock: LockPrefs, lastActivity: number, now: number): boolean {
  return idleRelockOn(lock) && now - lastActivity > lock.idleMinutes * 60_000;
}
