// The web view's local storage, read and written without ever throwing: a store that cannot be
// reached reads as empty and a failed write reports false.

/** The part of `Storage` these helpers use, so tests can pass a store with a small quota. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function defaultStore(): KeyValueStore | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The parsed JSON under `key`, or undefined when it is missing or unreadable. */
export function readJson(key: string, store: KeyValueStore | null = defaultStore()): unknown {
  if (!store) return undefined;
  let text: string | null;
  try {
    text = store.getItem(key);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** Whether a value is stored under `key` at all. */
export function hasKey(key: string, store: KeyValueStore | null = defaultStore()): boolean {
  try {
    return !!store && store.getItem(key) !== null;
  } catch {
    return false;
  }
}

export function writeText(key: string, text: string, store: KeyValueStore | null = defaultStore()): boolean {
  if (!store) return false;
  try {
    store.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}
