import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { onboarded, storage } from "./helpers";

test("start sequence: statuses, listeners, health poll and the preferences sent when the back end holds none", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([], onboarded) });
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await expect(page.getByTestId("footer-status")).toHaveText("Up to date · 2 sources");
  const cmds = (await shell.calls()).map((c) => c.cmd);
  for (const c of ["profile_get", "index_status", "cloud_status", "chat_model_status", "ai_status", "llm_health", "extraction_status", "promises_list"]) {
    expect(cmds).toContain(c);
  }
  expect((await shell.calls("ai_status")).map((c) => c.args)).toEqual([{ refresh: true }, { refresh: false }]);
  const prefsSet = await shell.calls("prefs_set");
  expect(prefsSet).toHaveLength(1);
  expect(prefsSet[0]!.args.prefs).toEqual({
    app: { think: false, sidebar: true, useCloud: false, onboarded: true },
    general: { theme: "system", lock: { enabled: false, idleMinutes: 15 } },
    calendar: { mode: "month", reminders: true, promises: true, hidden: [] },
  });
  expect(await shell.themes()).toEqual([null]);

  // The health poll runs every 15 s: "ai_status" without refresh and "llm_health" each time.
  await page.clock.runFor(15_000);
  await expect.poll(async () => (await shell.calls("llm_health")).length).toBe(2);
  expect((await shell.calls("ai_status")).at(-1)!.args).toEqual({ refresh: false });
  // A "chat-model" broadcast only triggers the same two.
  await shell.emit("chat-model", { state: "ready", memoryGb: 32, downloaded: 0, total: 0, error: null, external: false });
  await expect.poll(async () => (await shell.calls("llm_health")).length).toBe(3);
  await checkState(page, "frame-today");
});

test("an older vantel.prefs.v1 becomes the app section and is sent to the back end, which holds none", async ({ page, shell }) => {
  await shell.open({
    storage: { "vantel.prefs.v1": JSON.stringify({ sidebar: false, think: true, onboarded: true }), "vantel.calendar": JSON.stringify({ mode: "week" }) },
  });
  await expect(page.getByRole("button", { name: "Show sidebar (⌘\\)" })).toBeVisible();
  await expect.poll(async () => (await shell.calls("prefs_set")).length).toBe(1);
  const sent = (await shell.calls("prefs_set"))[0]!.args.prefs as Record<string, Record<string, unknown>>;
  expect(sent.app).toMatchObject({ sidebar: false, think: true, onboarded: true });
  expect(sent.calendar).toMatchObject({ mode: "week", reminders: true });
  // The older keys stay.
  expect(await page.evaluate(() => localStorage.getItem("vantel.prefs.v1"))).not.toBeNull();
});

test("preferences the back end holds win over local storage and are stored", async ({ page, shell }) => {
  await shell.open({
    storage: storage([], { app: { sidebar: true, onboarded: true } }),
    replies: {
      profile_get: {
        profile: { id: "p", name: "Sam", emails: [], createdAt: 1 },
        prefs: { app: { sidebar: false, onboarded: true }, general: { theme: "dark" } },
      },
    },
  });
  await expect(page.getByRole("button", { name: "Show sidebar (⌘\\)" })).toBeVisible();
  await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("vantel.prefs.v2")!).app.sidebar)).toBe(false);
  expect(await shell.calls("prefs_set")).toEqual([]);
  await expect.poll(() => shell.themes()).toEqual([null, "dark"]);
});

test("replies that arrive out of order are dropped: an index-status event beats an older reply", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded), hold: ["index_status"] });
  await expect.poll(() => shell.heldCount("index_status")).toBe(1);
  const busy = {
    notesDir: null, state: "indexing", docs: 0, chunks: 0, sources: [], whatsappEnabled: false, whatsappChunks: 0,
    whatsappLastSync: null, progressDone: 1, progressTotal: 4, currentFile: null, lastError: null, failedFiles: [],
  };
  await shell.emit("index-status", busy);
  await expect(page.getByTestId("footer-status")).toHaveText("Reading new items · 25%");
  // The reply asked for before the event is older than it.
  await shell.release("index_status", 0, { ...busy, state: "idle" });
  await expect(page.getByTestId("footer-status")).toHaveText("Reading new items · 25%");
});

test("the window's material: native-glass only when the shell says so", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded), materials: true });
  await expect(page.locator("html")).toHaveClass(/native-glass/);
  await expect(page.locator(".sidebar")).toHaveCSS("background-color", "rgba(0, 0, 0, 0)");
  await expect(page.locator(".main")).toHaveCSS("background-color", "rgb(251, 250, 248)");
});

test("without materials the page and sidebar keep solid colours", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded) });
  await expect(page.getByRole("heading", { name: "Today" })).toBeVisible();
  await expect(page.locator("html")).not.toHaveClass(/native-glass/);
  await expect(page.locator(".sidebar")).toHaveCSS("background-color", "rgb(243, 241, 237)");
});

test("the export opened without the shell is the preview on sample data", async ({ page, shell }) => {
  await shell.open({ inShell: false, storage: storage([], onboarded) });
  await expect(page.getByText("Browser preview · sample data")).toBeVisible();
  await expect(page.getByTestId("footer-status")).toHaveText("Up to date · 5 sources");
  await expect(page.getByTestId("promises-badge")).toHaveText("3");
  await checkState(page, "frame-preview");
});
