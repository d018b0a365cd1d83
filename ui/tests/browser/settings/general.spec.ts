import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { confirmDialog, dialog, go, ONBOARDED, openSettings } from "./helpers";

const profile = { id: "0b7c1f9e-2d4a", name: "Sam Rivera", emails: ["sam@example.com"], createdAt: 1765000000 };

test.describe("Profile", () => {
  test("the name is saved when the field loses the focus, Saved shows for 1.5 s", async ({ page, shell }) => {
    await page.clock.install();
    await openSettings(page, shell, {
      replies: { profile_get: { profile, prefs: null }, profile_set: { ...profile, name: "Sam R" } },
    });
    await go(page, /Sam Rivera/);
    const d = dialog(page);
    await expect(d.getByText("Created on this Mac")).toBeVisible();
    await expect(d.getByText("0b7c1f9e", { exact: true })).toBeVisible();
    const name = d.getByLabel("Name");
    await expect(name).toHaveValue("Sam Rivera");
    await expect(name).toHaveAttribute("maxlength", "80");

    // Leaving the field unchanged sends nothing.
    await name.focus();
    await name.press("Tab");
    expect(await shell.calls("profile_set")).toEqual([]);

    await name.fill("  Sam R ");
    await expect(d.getByRole("heading", { name: "Sam R", level: 2 })).toBeVisible();
    // Time stands still from here: only the test moves it.
    await page.clock.pauseAt(Date.now() + 60_000);
    await name.press("Enter");
    await expect(name).not.toBeFocused();
    expect((await shell.calls("profile_set")).map((c) => c.args)).toEqual([{ name: "  Sam R ", emails: ["sam@example.com"] }]);
    await expect(d.getByRole("status").filter({ hasText: "Saved" })).toBeVisible();
    // The frame took the new profile: the page list shows it.
    await expect(page.getByRole("navigation", { name: "Settings pages" }).getByRole("button").first()).toContainText("Sam R");
    await page.clock.runFor(1400);
    await expect(d.getByText("Saved", { exact: true })).toBeVisible();
    await page.clock.runFor(200);
    await expect(d.getByText("Saved", { exact: true })).toHaveCount(0);
  });

  test("addresses are added and removed with the whole list; a refusal shows in place and the field keeps its text", async ({
    page,
    shell,
  }) => {
    await openSettings(page, shell, { replies: { profile_set: { ...profile, emails: ["sam@example.com", "old@example.org"] } } });
    await go(page, /Sam Rivera/);
    const d = dialog(page);
    const field = d.getByLabel("Add an email address");
    const add = d.getByRole("button", { name: "Add", exact: true });
    await expect(add).toBeDisabled();
    await field.fill("   ");
    await expect(add).toBeDisabled();
    await field.fill(" old@example.org ");
    await add.click();
    await expect(field).toHaveValue("");
    await expect(d.getByRole("button", { name: "Remove old@example.org" })).toBeVisible();

    await shell.setFailure("profile_set", "Error: “nope” isn't an email address.");
    await field.fill("nope");
    await field.press("Enter");
    await expect(d.getByRole("alert")).toHaveText("“nope” isn't an email address.");
    await expect(field).toHaveValue("nope");

    await shell.setReply("profile_set", profile);
    await d.getByRole("button", { name: "Remove old@example.org" }).click();
    await expect(d.getByRole("button", { name: "Remove old@example.org" })).toHaveCount(0);
    await expect(d.getByRole("alert")).toHaveCount(0);
    expect((await shell.calls("profile_set")).map((c) => c.args.emails)).toEqual([
      ["sam@example.com", "old@example.org"],
      ["sam@example.com", "old@example.org", "nope"],
      ["sam@example.com"],
    ]);
    // The link in the footer opens Index & storage.
    await d.getByRole("button", { name: "rebuild the index" }).click();
    await expect(d.getByRole("heading", { name: "Index & storage" })).toBeVisible();
  });

  // However the page is left while the name is being edited, the name is not lost.
  const LEAVING: [string, (page: import("@playwright/test").Page) => Promise<void>][] = [
    ["Esc", (page) => page.keyboard.press("Escape")],
    ["⌘,", (page) => page.keyboard.press("Control+Comma")],
    ["the close button", (page) => dialog(page).getByRole("button", { name: "Close (Esc)" }).click()],
    ["another page", (page) => go(page, "About")],
    ["a press outside", (page) => page.mouse.click(5, 5)],
  ];
  for (const [how, leave] of LEAVING) {
    test(`a name being edited is saved when the page is left by ${how}`, async ({ page, shell }) => {
      await openSettings(page, shell, { replies: { profile_get: { profile, prefs: null }, profile_set: { ...profile, name: "Sam R" } } });
      await go(page, /Sam Rivera/);
      await dialog(page).getByLabel("Name").fill("Sam R");
      await leave(page);
      await expect.poll(async () => (await shell.calls("profile_set")).map((c) => c.args)).toEqual([
        { name: "Sam R", emails: ["sam@example.com"] },
      ]);
    });
  }

  test("a refusal of a name saved on leaving by Esc, with no page to show it in, goes to the toast", async ({ page, shell }) => {
    await openSettings(page, shell, { failures: { profile_set: "Error: the profile file is read-only" } });
    await go(page, /Sam Rivera/);
    await dialog(page).getByLabel("Name").fill("Sam R");
    await page.keyboard.press("Escape");
    await expect(dialog(page)).toHaveCount(0);
    await expect(page.locator(".toast")).toContainText("the profile file is read-only");
    expect(await shell.calls("profile_set")).toHaveLength(1);
  });

  test("an empty name shows Your profile and ?", async ({ page, shell }) => {
    await openSettings(page, shell, {
      replies: { profile_get: { profile: { ...profile, name: "" }, prefs: null } },
    });
    const entry = page.getByRole("navigation", { name: "Settings pages" }).getByRole("button").first();
    await expect(entry).toHaveText("?Add your nameProfile on this Mac");
    await entry.click();
    await expect(dialog(page).getByRole("heading", { name: "Your profile" })).toBeVisible();
  });
});

test.describe("General", () => {
  test("the theme buttons change the preference and the window's theme", async ({ page, shell }) => {
    await openSettings(page, shell);
    await go(page, "General");
    const d = dialog(page);
    await expect(d.getByRole("button", { name: "System" })).toHaveAttribute("aria-pressed", "true");
    await d.getByRole("button", { name: "Dark" }).click();
    await expect(d.getByRole("button", { name: "Dark" })).toHaveAttribute("aria-pressed", "true");
    await d.getByRole("button", { name: "Light" }).click();
    await d.getByRole("button", { name: "System" }).click();
    await expect.poll(() => shell.themes()).toEqual([null, "dark", "light", null]);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vantel.prefs.v2") ?? "{}"));
    expect(stored.general.theme).toBe("system");
    await expect(d.getByText("Follows your system in the browser preview.")).toHaveCount(0);
  });

  for (const [state, checked, disabled, text] of [
    ["on", true, false, "Start Quillet when you log in to your Mac, so it stays up to date."],
    ["off", false, false, "Start Quillet when you log in to your Mac, so it stays up to date."],
    ["needsApproval", true, false, "Allow Quillet in Login Items to finish."],
    ["unavailable", false, true, "Available in the installed app."],
  ] as const) {
    test(`the login item when ${state}`, async ({ page, shell }) => {
      await openSettings(page, shell, { replies: { login_item_status: state } });
      await go(page, "General");
      const d = dialog(page);
      const sw = d.getByRole("switch", { name: "Open at login" });
      await expect(sw).toHaveAttribute("aria-checked", String(checked));
      await expect(d.getByText(text)).toBeVisible();
      if (disabled) {
        await expect(sw).toBeDisabled();
        return;
      }
      if (state === "needsApproval") {
        await d.getByRole("button", { name: "Login Items" }).click();
        await expect.poll(async () => (await shell.calls("open_login_items_settings")).length).toBe(1);
      }
      await shell.setReply("set_login_item", checked ? "off" : "needsApproval");
      await sw.click();
      await expect(sw).toHaveAttribute("aria-checked", checked ? "false" : "true");
      expect((await shell.calls("set_login_item")).map((c) => c.args)).toEqual([{ on: !checked }]);
    });
  }

  test("a login item that cannot be read counts as unavailable, and a failed change goes to the toast", async ({ page, shell }) => {
    await openSettings(page, shell, { failures: { login_item_status: "no session bus" } });
    await go(page, "General");
    await expect(dialog(page).getByRole("switch", { name: "Open at login" })).toBeDisabled();
    await shell.setReply("login_item_status", "off");
    await shell.setFailure("set_login_item", "The autostart folder can't be written.");
    await go(page, "How it works");
    await go(page, "General");
    await dialog(page).getByRole("switch", { name: "Open at login" }).click();
    await expect(dialog(page).getByRole("status").filter({ hasText: "The autostart folder can't be written." })).toBeVisible();
  });

  test("the app lock changes only when the owner confirms", async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { app_unlock: false } });
    await go(page, "General");
    const d = dialog(page);
    const sw = d.getByRole("switch", { name: "App lock" });
    await expect(d.getByText("Lock Quillet when it opens.")).toBeVisible();
    await sw.click();
    await expect.poll(async () => (await shell.calls("app_unlock")).map((c) => c.args)).toEqual([{ reason: "turn on app lock" }]);
    await expect(sw).toHaveAttribute("aria-checked", "false");
    await expect(d.getByText("Lock again")).toHaveCount(0);
    await expect(page.locator(".set-toast")).toHaveCount(0);

    await shell.setReply("app_unlock", true);
    await sw.click();
    await expect(sw).toHaveAttribute("aria-checked", "true");
    const again = d.getByLabel("Lock again");
    await expect(again).toHaveValue("15");
    await expect(again.locator("option")).toHaveText(["Only when Quillet opens", "After 5 minutes idle", "After 15 minutes idle", "After 1 hour idle"]);
    await again.selectOption("60");

    await sw.click();
    await expect(sw).toHaveAttribute("aria-checked", "false");
    expect((await shell.calls("app_unlock")).map((c) => c.args.reason)).toEqual(["turn on app lock", "turn on app lock", "turn off app lock"]);
    await expect(d.getByText("Lock again")).toHaveCount(0);
    // The last choice is kept for the next time.
    await sw.click();
    await expect(d.getByLabel("Lock again")).toHaveValue("60");
  });

  test("the app lock is disabled when this computer cannot confirm its owner", async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { app_lock_available: false } });
    await go(page, "General");
    await expect(dialog(page).getByRole("switch", { name: "App lock" })).toBeDisabled();
    await expect(dialog(page).getByText("This Mac can't confirm its owner (no Touch ID or password set).")).toBeVisible();
  });

  test("backup export: the save dialog's title, filter and name dated in UTC; closed, it ends quietly", async ({ page, shell }) => {
    // Just before midnight in UTC, already the next day in Berlin: the name carries the UTC date.
    await page.clock.install({ time: new Date("2026-12-13T23:59:30Z") });
    await openSettings(page, shell);
    await go(page, "General");
    await dialog(page).getByRole("button", { name: "Export…" }).click();
    await expect.poll(() => shell.fileDialogs()).toEqual([
      {
        kind: "saveFile",
        options: {
          title: "Export Quillet backup",
          filter: { name: "Quillet backup", extensions: ["json"] },
          suggestedName: "Quillet backup 2026-12-13.json",
        },
      },
    ]);
    await page.clock.runFor(100);
    expect(await shell.calls("backup_export")).toEqual([]);
    await expect(page.locator(".set-toast")).toHaveCount(0);
    await expect(dialog(page).locator(".set-row-outcome")).toHaveText(["", ""]);
  });

  for (const size of [
    { width: 1100, height: 760 },
    { width: 800, height: 600 },
  ]) {
    test(`at ${size.width}×${size.height} backup export: the chosen path and the frame's conversations, then where it was saved, in view beside Export`, async ({
      page,
      shell,
    }) => {
      const turn = { id: "t1", mode: "ask", question: "q", scope: { kind: "all" }, think: false, engine: "local", hits: [], thinking: "", answer: "a", status: "done", startedAt: 1 };
      const conv = { id: "c1", title: "Flat", createdAt: 1, updatedAt: 2, turns: [turn], pinned: false };
      await page.setViewportSize(size);
      await page.clock.install();
      await openSettings(page, shell, {
        storage: { ...ONBOARDED, "vantel.conversations.v1": JSON.stringify([conv]) },
        dialogs: { saveFile: "/home/sam/Backups/Quillet backup.json" },
      });
      await go(page, "General");
      const d = dialog(page);
      await d.getByRole("button", { name: "Export…" }).scrollIntoViewIfNeeded();
      await d.getByRole("button", { name: "Export…" }).click();
      const saved = d.getByRole("status").filter({ hasText: "Backup saved to /home/sam/Backups/Quillet backup.json." });
      await expect(saved).toBeInViewport();
      const [call] = await shell.calls("backup_export");
      expect(call!.args.path).toBe("/home/sam/Backups/Quillet backup.json");
      expect((call!.args.conversations as { id: string }[]).map((c) => c.id)).toEqual(["c1"]);
      // It stays to be read, until the page is left.
      await page.clock.runFor(10_000);
      await expect(saved).toBeVisible();
      await checkState(page, `settings-backup-saved-${size.width}`);
      await go(page, "About");
      await go(page, "General");
      await expect(d.getByText(/Backup saved/)).toHaveCount(0);
    });
  }

  test("backup import: confirmation first, the merge by id and updatedAt, then the profile and preferences again", async ({
    page,
    shell,
  }) => {
    const turn = { id: "t1", mode: "ask", question: "q", scope: { kind: "all" }, think: false, engine: "local", hits: [], thinking: "", answer: "a", status: "done", startedAt: 1 };
    const here = [
      { id: "a", title: "Kept newer here", createdAt: 1, updatedAt: 5000, turns: [turn], pinned: false },
      { id: "b", title: "Old title", createdAt: 1, updatedAt: 1000, turns: [turn], pinned: false },
    ];
    const imported = [
      { id: "a", title: "Older in backup", createdAt: 1, updatedAt: 4000, turns: [turn], pinned: false },
      { id: "b", title: "Newer in backup", createdAt: 1, updatedAt: 2000, turns: [turn], pinned: false },
    ];
    await openSettings(page, shell, {
      storage: { ...ONBOARDED, "vantel.conversations.v1": JSON.stringify(here) },
      dialogs: { openFile: "/home/sam/Quillet backup 2026-12-13.json" },
      replies: { backup_import: imported },
    });
    await go(page, "General");
    const d = dialog(page);
    const profileGets = (await shell.calls("profile_get")).length;
    await shell.setReply("profile_get", {
      profile: { ...profile, name: "Restored Name" },
      prefs: { app: { onboarded: true }, general: { theme: "dark", lock: { enabled: false, idleMinutes: 5 } } },
    });
    await d.getByRole("button", { name: "Import…" }).click();
    await expect(confirmDialog(page).getByText(
      "Your profile, preferences and privacy rules are replaced with the backup's. Its conversations are added to the ones here. API keys aren't in backups, so connect your cloud model again if you use one.",
    )).toBeVisible();
    expect(await shell.calls("backup_import")).toEqual([]);
    // The file dialog comes only after the confirmation.
    expect(await shell.fileDialogs()).toEqual([]);
    await confirmDialog(page).getByRole("button", { name: "Choose backup…" }).click();
    await expect(d.getByRole("status").filter({ hasText: "Backup restored · 2 conversations." })).toBeVisible();
    expect((await shell.calls("backup_import")).map((c) => c.args)).toEqual([{ path: "/home/sam/Quillet backup 2026-12-13.json" }]);
    expect(await shell.fileDialogs()).toEqual([
      { kind: "openFile", options: { title: "Import Quillet backup", filter: { name: "Quillet backup", extensions: ["json"] } } },
    ]);
    await expect.poll(async () => (await shell.calls("profile_get")).length).toBe(profileGets + 1);
    await expect(d.getByRole("button", { name: "Dark" })).toHaveAttribute("aria-pressed", "true");
    await expect(page.getByRole("navigation", { name: "Settings pages" }).getByRole("button").first()).toContainText("Restored Name");
    await expect.poll(() => shell.themes()).toContain("dark");
    // The merged list reaches storage with the frame's next save, not at once.
    await expect
      .poll(() =>
        page.evaluate(() =>
          (JSON.parse(localStorage.getItem("vantel.conversations.v1") ?? "[]") as { title: string }[]).map((c) => c.title).sort(),
        ),
      )
      .toEqual(["Kept newer here", "Newer in backup"]);
  });

  for (const size of [
    { width: 1100, height: 760 },
    { width: 800, height: 600 },
  ]) {
    test(`at ${size.width}×${size.height} an import after an export says what was restored, in view beside Import, and the export's line goes`, async ({
      page,
      shell,
    }) => {
      const turn = { id: "t1", mode: "ask", question: "q", scope: { kind: "all" }, think: false, engine: "local", hits: [], thinking: "", answer: "a", status: "done", startedAt: 1 };
      const imported = [
        { id: "a", title: "From the backup", createdAt: 1, updatedAt: 4000, turns: [turn], pinned: false },
        { id: "b", title: "Also from the backup", createdAt: 1, updatedAt: 2000, turns: [turn], pinned: false },
      ];
      await page.setViewportSize(size);
      await page.clock.install();
      await openSettings(page, shell, {
        dialogs: { saveFile: "/home/sam/Backups/Quillet backup.json", openFile: "/home/sam/Backups/Quillet backup.json" },
        replies: { backup_import: imported },
      });
      await go(page, "General");
      const d = dialog(page);
      await d.getByRole("button", { name: "Export…" }).scrollIntoViewIfNeeded();
      await d.getByRole("button", { name: "Export…" }).click();
      await expect(d.getByRole("status").filter({ hasText: "Backup saved to /home/sam/Backups/Quillet backup.json." })).toBeInViewport();
      await d.getByRole("button", { name: "Import…" }).click();
      await confirmDialog(page).getByRole("button", { name: "Choose backup…" }).click();
      const restored = d.getByRole("status").filter({ hasText: "Backup restored · 2 conversations." });
      await expect(restored).toBeInViewport();
      // Beside the button pressed, not the other one's.
      await expect(d.locator(".set-row", { has: page.getByRole("button", { name: "Import…" }) }).getByRole("status")).toHaveText(
        "Backup restored · 2 conversations.",
      );
      await expect(d.getByText(/Backup saved/)).toHaveCount(0);
      // It stays to be read, as the export's line does.
      await page.clock.runFor(10_000);
      await expect(restored).toBeInViewport();
      await checkState(page, `settings-backup-restored-${size.width}`);
      // The next export takes its place.
      await d.getByRole("button", { name: "Export…" }).click();
      await expect(d.getByRole("status").filter({ hasText: "Backup saved to /home/sam/Backups/Quillet backup.json." })).toBeInViewport();
      await expect(d.getByText(/Backup restored/)).toHaveCount(0);
    });
  }

  test("backup import: a closed dialog ends quietly, a failure goes to the toast", async ({ page, shell }) => {
    await openSettings(page, shell, { failures: { backup_export: "Permission denied (os error 13)" }, dialogs: { saveFile: "/x.json" } });
    await go(page, "General");
    const d = dialog(page);
    await d.getByRole("button", { name: "Import…" }).click();
    await confirmDialog(page).getByRole("button", { name: "Choose backup…" }).click();
    await expect(confirmDialog(page)).toHaveCount(0);
    await expect.poll(async () => (await shell.fileDialogs()).map((x) => x.kind)).toEqual(["openFile"]);
    expect(await shell.calls("backup_import")).toEqual([]);
    await expect(page.locator(".set-toast")).toHaveCount(0);
    await d.getByRole("button", { name: "Export…" }).click();
    await expect(page.locator(".set-toast")).toHaveText("Permission denied (os error 13)");
    expect((await shell.calls("backup_export"))[0]!.args).toEqual({ path: "/x.json", conversations: [] });
  });
});
