// The Playwright test every browser test imports: the page gets the fake shell before it loads,
// and a test fails on a policy violation, a console error, an uncaught exception or a request
// that leaves the page's origin.
import { test as base, expect, type Page } from "@playwright/test";
import { replies as fixtureReplies } from "../fixtures/index";
import { installFakeShell, type Call, type FakeShellOptions, type FileDialogCall, type ScriptStep } from "./fake-shell";

export { expect };

export interface Shell {
  /** Opens the page with the fake shell (or without one: `inShell: false`). */
  /**
   * Opens the page. Unless `firstStart` is set or the test stores preferences of its own, the
   * user has been through the introduction already, so it does not cover the screen under test.
   */
  open(options?: Partial<FakeShellOptions> & { inShell?: boolean; path?: string; firstStart?: boolean }): Promise<void>;
  calls(cmd?: string): Promise<Call[]>;
  play(steps: ScriptStep[], which?: number): Promise<void>;
  finish(stopped?: boolean): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  setReply(cmd: string, value: unknown): Promise<void>;
  setFailure(cmd: string, text: string): Promise<void>;
  /**
   * The back end's state changes when `cmd` is next called: from then on the given commands
   * answer with the given replies (so a poll cannot see the change before the user acts).
   */
  changeOn(cmd: string, changes: Record<string, unknown>): Promise<void>;
  hold(cmd: string): Promise<void>;
  release(cmd: string, index: number, value: unknown): Promise<void>;
  heldCount(cmd: string): Promise<number>;
  unholdAndFail(cmd: string, text: string): Promise<void>;
  themes(): Promise<unknown[]>;
  /** The file dialogs shown so far, in order, each with the options the window was given. */
  fileDialogs(): Promise<FileDialogCall[]>;
}

interface Problems {
  list: string[];
}

function watch(page: Page, base: string, problems: Problems) {
  const origin = new URL(base).origin;
  page.on("console", (m) => {
    if (m.type() === "error") problems.list.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.list.push(`uncaught: ${e.message}`));
  page.on("request", (r) => {
    const url = r.url();
    if (url.startsWith("data:") || url.startsWith("blob:")) {
      problems.list.push(`request to ${url.slice(0, 40)}`);
      return;
    }
    if (new URL(url).origin !== origin) problems.list.push(`request off the origin: ${url}`);
  });
}

export const test = base.extend<{ shell: Shell; problems: Problems }>({
  problems: async ({}, use) => {
    await use({ list: [] });
  },
  shell: async ({ page, problems }, use) => {
    const baseUrl = process.env.QUILLET_UI_BASE;
    if (!baseUrl) throw new Error("QUILLET_UI_BASE is not set: the global set-up did not run");
    watch(page, baseUrl, problems);
    // Anything leaving the origin is refused, besides being recorded as a failure.
    await page.route(
      (url) => url.origin !== new URL(baseUrl).origin,
      (route) => route.abort(),
    );
    const shell: Shell = {
      async open(options = {}) {
        const { inShell = true, path = "/", firstStart = false, ...rest } = options;
        const storage = rest.storage ?? {};
        if (!firstStart && !("vantel.prefs.v2" in storage) && !("vantel.prefs.v1" in storage)) {
          rest.storage = { ...storage, "vantel.prefs.v2": JSON.stringify({ app: { onboarded: true } }) };
        }
        const opts: FakeShellOptions = { ...rest, replies: { ...fixtureReplies, ...(rest.replies ?? {}) } };
        if (inShell) await page.addInitScript(installFakeShell, opts);
        else if (opts.storage) {
          await page.addInitScript((s: Record<string, string>) => {
            if (sessionStorage.getItem("__seeded__") === null) for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
            sessionStorage.setItem("__seeded__", "1");
          }, opts.storage);
        }
        await page.addInitScript(() => {
          const list: string[] = [];
          (window as unknown as { __VIOLATIONS__: string[] }).__VIOLATIONS__ = list;
          document.addEventListener("securitypolicyviolation", (e) => list.push(`${e.violatedDirective} ${e.blockedURI}`));
        });
        await page.goto(baseUrl + path);
      },
      calls: (cmd) =>
        page.evaluate((c) => {
          const all = (window as unknown as { __FAKE__: { calls: Call[] } }).__FAKE__.calls;
          return c === undefined ? all : all.filter((x) => x.cmd === c);
        }, cmd),
      play: (steps, which) =>
        page.evaluate(([s, i]) => (window as any).__FAKE__.play(s, i ?? undefined), [steps, which ?? null] as const),
      finish: (stopped = false) => page.evaluate((s) => (window as any).__FAKE__.finish(s), stopped),
      emit: (event, payload) => page.evaluate(([e, p]) => (window as any).__FAKE__.emit(e, p), [event, payload] as const),
      setReply: (cmd, value) => page.evaluate(([c, v]) => (window as any).__FAKE__.setReply(c, v), [cmd, value] as const),
      setFailure: (cmd, text) => page.evaluate(([c, t]) => (window as any).__FAKE__.setFailure(c, t), [cmd, text] as const),
      changeOn: (cmd, changes) =>
        page.evaluate(([c, ch]) => (window as any).__FAKE__.changeOn(c, ch), [cmd, changes] as const),
      hold: (cmd) => page.evaluate((c) => (window as any).__FAKE__.hold(c), cmd),
      release: (cmd, index, value) =>
        page.evaluate(([c, i, v]) => (window as any).__FAKE__.release(c, i, v), [cmd, index, value] as const),
      unholdAndFail: (cmd, text) =>
        page.evaluate(([c, t]) => (window as any).__FAKE__.unholdAndFail(c, t), [cmd, text] as const),
      heldCount: (cmd) => page.evaluate((c) => (window as any).__FAKE__.heldCount(c), cmd),
      themes: () => page.evaluate(() => (window as any).__FAKE__.themes),
      fileDialogs: () => page.evaluate(() => (window as any).__FAKE__.fileDialogs),
    };
    await use(shell);
    const violations = await page
      .evaluate(() => (window as unknown as { __VIOLATIONS__?: string[] }).__VIOLATIONS__ ?? [])
      .catch(() => [] as string[]);
    for (const v of violations) problems.list.push(`policy violation: ${v}`);
    expect(problems.list, "console errors, uncaught exceptions, policy violations or off-origin requests").toEqual([]);
  },
});
