// The fake window shell, injected before the page loads. It defines `window.__QUILLET__` with
// the window's members, answers from typed fixtures, plays answer-event scripts one step at a
// time under the test's control, delivers a question's events before its reply, can fail a call,
// emits broadcasts and records every invocation. Its control surface is `window.__FAKE__`.

export interface FakeShellOptions {
  replies: Record<string, unknown>;
  /** Commands that fail with this text. */
  failures?: Record<string, string>;
  /** The window shows a material behind the page. */
  materials?: boolean;
  /** The platform the window names; none leaves the member out, as a Mac window does. */
  platform?: "mac" | "linux";
  /** Storage to put in place before the page reads it. */
  storage?: Record<string, string>;
  /** What the file dialogs answer. */
  dialogs?: { openFile?: string | null; openFolder?: string | null; saveFile?: string | null };
  /** Commands whose replies wait until the test releases them. */
  hold?: string[];
}

/** One recorded invocation: the command and its arguments, channels written as "[channel]". */
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** One file dialog the page asked the window for, with the options in the window's form. */
export interface FileDialogCall {
  kind: "openFile" | "openFolder" | "saveFile";
  options: Record<string, unknown>;
}

/** A step of a script: an event to deliver, or the end of the call. */
export type ScriptStep = { event: string; data: unknown } | { reply: unknown } | { fail: string };

/** Runs inside the page (serialised by Playwright): no reference to anything outside it. */
export function installFakeShell(options: FakeShellOptions) {
  const w = window as unknown as Record<string, unknown>;
  if (options.storage) {
    for (const [k, v] of Object.entries(options.storage)) {
      // Only on the first load of a test, so a reload keeps what the page stored.
      if (sessionStorage.getItem("__fake_seeded__") === null) localStorage.setItem(k, v);
    }
  }
  sessionStorage.setItem("__fake_seeded__", "1");

  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const held = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void; args: unknown }[]>();
  const holding = new Set<string>(options.hold ?? []);
  const replies: Record<string, unknown> = { ...options.replies };
  const failures: Record<string, string> = { ...(options.failures ?? {}) };
  // What the next call of a command changes in the back end's state, as the real one would on
  // handling it: the replies of other commands from then on.
  const effects = new Map<string, Record<string, unknown>>();
  const themes: unknown[] = [];
  const fileDialogs: { kind: string; options: Record<string, unknown> }[] = [];
  const violations: string[] = [];

  interface Pending {
    channel: { receive: (m: unknown) => void } | null;
    resolve: (v: unknown) => void;
    reject: (e: unknown) => void;
    done: boolean;
  }
  const asks: Pending[] = [];
  const scripted = new Set<string>(["ask"]);

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective}: ${e.blockedURI}`);
  });

  class Channel {
    receive: (m: unknown) => void;
    constructor(receive: (m: unknown) => void) {
      this.receive = receive;
    }
  }

  const record = (cmd: string, args: Record<string, unknown>) => {
    const copy: Record<string, unknown> = {};
    let channel: Channel | null = null;
    for (const [k, v] of Object.entries(args ?? {})) {
      if (v instanceof Channel) {
        channel = v;
        copy[k] = "[channel]";
      } else copy[k] = JSON.parse(JSON.stringify(v ?? null));
    }
    calls.push({ cmd, args: copy });
    return channel;
  };

  const answer = (cmd: string): Promise<unknown> => {
    if (cmd in failures) return Promise.reject(failures[cmd]);
    if (cmd in replies) return Promise.resolve(JSON.parse(JSON.stringify(replies[cmd] ?? null)));
    return Promise.reject(`Command ${cmd} not found`);
  };

  const shell = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown>) {
      const channel = record(cmd, args);
      const effect = effects.get(cmd);
      if (effect) {
        effects.delete(cmd);
        for (const [c, v] of Object.entries(effect)) {
          delete failures[c];
          replies[c] = v;
        }
      }
      if (scripted.has(cmd)) {
        return new Promise((resolve, reject) => {
          asks.push({ channel: channel as Pending["channel"], resolve, reject, done: false });
        });
      }
      if (holding.has(cmd)) {
        return new Promise((resolve, reject) => {
          const list = held.get(cmd) ?? [];
          list.push({ resolve, reject, args });
          held.set(cmd, list);
        });
      }
      return answer(cmd);
    },
    Channel,
    listen(event: string, handler: (p: unknown) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    version: () => Promise.resolve("1.0.0"),
    setTheme(theme: unknown) {
      themes.push(theme);
      return Promise.resolve();
    },
    openFile: (o: unknown) => {
      fileDialogs.push({ kind: "openFile", options: JSON.parse(JSON.stringify(o ?? null)) });
      return Promise.resolve(options.dialogs?.openFile ?? null);
    },
    openFolder: (o: unknown) => {
      fileDialogs.push({ kind: "openFolder", options: JSON.parse(JSON.stringify(o ?? null)) });
      return Promise.resolve(options.dialogs?.openFolder ?? null);
    },
    saveFile: (o: unknown) => {
      fileDialogs.push({ kind: "saveFile", options: JSON.parse(JSON.stringify(o ?? null)) });
      return Promise.resolve(options.dialogs?.saveFile ?? null);
    },
    materials: options.materials === true,
    ...(options.platform !== undefined ? { platform: options.platform } : {}),
  });
  Object.defineProperty(w, "__QUILLET__", { value: shell, writable: false, configurable: false });

  w.__FAKE__ = {
    calls,
    themes,
    fileDialogs,
    violations,
    /** The number of "ask" calls so far. */
    asks: () => asks.length,
    /** Delivers steps to the newest (or given) ask: events go on its channel, a reply or failure ends it. */
    play(steps: ({ event: string; data: unknown } | { reply: unknown } | { fail: string })[], which = asks.length - 1) {
      const a = asks[which];
      if (!a || a.done) throw new Error(`no open ask #${which}`);
      for (const s of steps) {
        if ("event" in s) a.channel?.receive({ event: s.event, data: s.data });
        else if ("fail" in s) {
          a.done = true;
          a.reject(s.fail);
        } else {
          a.done = true;
          a.resolve(s.reply);
        }
      }
    },
    /** Ends an ask the usual way: "done" first, then the null reply. */
    finish(stopped = false, which = asks.length - 1) {
      (w.__FAKE__ as { play: (s: unknown[], i: number) => void }).play(
        [{ event: "done", data: { timings: null, stopped } }, { reply: null }],
        which,
      );
    },
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    setReply(cmd: string, value: unknown) {
      delete failures[cmd];
      replies[cmd] = value;
    },
    setFailure(cmd: string, text: string) {
      failures[cmd] = text;
    },
    /** The next call of `cmd` sets the replies of the given commands, before it is answered. */
    changeOn(cmd: string, changes: Record<string, unknown>) {
      effects.set(cmd, changes);
    },
    /** From now on, replies of `cmd` wait until released. */
    hold(cmd: string) {
      holding.add(cmd);
    },
    /** Answers the held call number `index` of `cmd` with `value`. */
    release(cmd: string, index: number, value: unknown) {
      const list = held.get(cmd) ?? [];
      const h = list[index];
      if (!h) throw new Error(`no held ${cmd} #${index}`);
      h.resolve(JSON.parse(JSON.stringify(value)));
    },
    heldCount: (cmd: string) => (held.get(cmd) ?? []).length,
    unhold(cmd: string) {
      holding.delete(cmd);
    },
    /** Stops holding `cmd` and makes its next calls fail with `text`. */
    unholdAndFail(cmd: string, text: string) {
      holding.delete(cmd);
      failures[cmd] = text;
    },
  };
}
