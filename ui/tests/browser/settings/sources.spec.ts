import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { indexBusy, indexIdle, indexNoFolder, indexUnread } from "../../fixtures/settings";
import { confirmDialog, dialog, go, openSettings } from "./helpers";

const row = (page: import("@playwright/test").Page, name: string) =>
  dialog(page).locator(".set-source-row").filter({ has: page.getByRole("button", { name: new RegExp(`^${name}`) }) });

test("each source's line: synced, Full Disk Access, another error, off and never synced", async ({ page, shell }) => {
  await page.clock.install({ time: new Date("2026-12-13T10:30:00+01:00") });
  await openSettings(page, shell, { replies: { index_status: indexIdle } });
  const d = dialog(page);
  await expect(d.getByText("~/Notes · 12 files")).toHaveAttribute("title", "/home/sam/Notes");
  await expect(d.getByRole("button", { name: "Change…" })).toBeVisible();
  await expect(row(page, "Messages")).toContainText("1,234 items · synced 2 h ago");
  await expect(row(page, "WhatsApp")).toContainText("Needs Full Disk Access");
  await expect(row(page, "Mail")).toContainText("Couldn't sync");
  await expect(row(page, "Calendar")).toContainText("Events from the past year and coming months");
  await expect(row(page, "Reminders")).toContainText("Syncing…");
});

test("files that could not be read: counted and listed with their reasons on Sources and in Index & storage", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexUnread } });
  const d = dialog(page);
  const list = (name: string) => d.getByRole("list", { name });
  await expect(d.getByText("2 files could not be read")).toBeVisible();
  const items = list("2 files could not be read").getByRole("listitem");
  await expect(items).toHaveCount(2);
  await expect(items.nth(0)).toHaveText(/^scans\/receipt\.pdf\s*PDF: not a PDF file$/);
  await expect(items.nth(1)).toContainText("trips/lisbon.docx");
  await expect(items.nth(1)).toContainText('cannot start "/opt/quillet/textutil": No such file or directory');
  await expect(items.nth(1).getByText("trips/lisbon.docx")).toHaveAttribute("title", "/home/sam/Notes/trips/lisbon.docx");
  await checkState(page, "settings-sources-unread");

  await go(page, "Index & storage");
  // Its only error repeats a file the list names: the run did not fail.
  await expect(list("2 files could not be read").getByRole("listitem")).toHaveCount(2);
  await expect(d.getByText("Last run failed")).toHaveCount(0);
  // The last error only repeats the first file of the list: it is not shown twice.
  await expect(d.getByText(/\(and 1 more failures\)/)).toHaveCount(0);

  // A later batch clears the last error; the files are still unread, so the status says so.
  await shell.emit("index-status", { ...indexUnread, lastError: null });
  await expect(d.getByText("2 files could not be read").first()).toBeVisible();
  await expect(d.getByText("Up to date")).toHaveCount(0);
  await shell.emit("index-status", { ...indexUnread, lastError: null, failedFiles: [] });
  await expect(d.getByText("Up to date")).toBeVisible();
  await expect(d.getByText(/could not be read/)).toHaveCount(0);
});

test("turning a source off asks first: Cancel sends nothing, Turn off sends it and shows Checking… until its next status", async ({
  page,
  shell,
}) => {
  await page.clock.install();
  await openSettings(page, shell, { replies: { index_status: indexIdle } });
  const sw = row(page, "Messages").getByRole("switch", { name: "Messages" });
  await sw.click();
  const c = confirmDialog(page);
  await expect(c.getByRole("heading", { name: "Turn off Messages?" })).toBeVisible();
  await expect(c).toContainText(
    "Its 1,234 items are removed from the index. Nothing in Messages itself is touched. Turn it back on any time to sync again.",
  );
  await c.getByRole("button", { name: "Cancel" }).click();
  await expect(sw).toHaveAttribute("aria-checked", "true");
  expect(await shell.calls("set_source_enabled")).toEqual([]);

  await sw.click();
  await c.getByRole("button", { name: "Turn off" }).click();
  await expect(row(page, "Messages")).toContainText("Checking…");
  await expect(sw).toBeDisabled();
  expect((await shell.calls("set_source_enabled")).map((x) => x.args)).toEqual([{ id: "imessage", enabled: false }]);

  // The next status ends the check.
  const off = { ...indexIdle, sources: indexIdle.sources.map((s) => (s.id === "imessage" ? { ...s, enabled: false } : s)) };
  await shell.emit("index-status", off);
  await expect(row(page, "Messages")).toContainText("iMessage and SMS, named from Contacts");

  // Turning on goes ahead at once, and without a new status the check ends after 15 s.
  await page.clock.pauseAt(Date.now() + 60_000);
  await sw.click();
  await expect(row(page, "Messages")).toContainText("Checking…");
  expect(await confirmDialog(page).count()).toBe(0);
  await page.clock.runFor(14_900);
  await expect(row(page, "Messages")).toContainText("Checking…");
  await page.clock.runFor(200);
  await expect(row(page, "Messages")).not.toContainText("Checking…");
  expect((await shell.calls("set_source_enabled")).map((x) => x.args)).toEqual([
    { id: "imessage", enabled: false },
    { id: "imessage", enabled: true },
  ]);
});

test("turning off a source without items leaves out the count; a failed change ends the check and goes to the toast", async ({
  page,
  shell,
}) => {
  await openSettings(page, shell, { replies: { index_status: indexIdle }, failures: { set_source_enabled: "indexer thread has stopped" } });
  await row(page, "WhatsApp").getByRole("switch").click();
  await expect(confirmDialog(page)).toContainText("Nothing in WhatsApp itself is touched. Turn it back on any time to sync again.");
  await expect(confirmDialog(page)).not.toContainText("Its ");
  await confirmDialog(page).getByRole("button", { name: "Turn off" }).click();
  await expect(page.locator(".set-toast")).toHaveText("indexer thread has stopped");
  await expect(row(page, "WhatsApp")).toContainText("Needs Full Disk Access");
});

test("while the index is busy: progress with the file, switches disabled", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexBusy } });
  const d = dialog(page);
  await expect(d.getByText("Indexing 1,200 of 3,400")).toBeVisible();
  await expect(d.getByText("lisbon.md", { exact: true })).toBeVisible();
  await expect(d.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "35");
  await expect(row(page, "Mail").getByRole("switch")).toBeDisabled();
  await checkState(page, "settings-sources-busy");
});

test("the notes folder: chosen with the folder dialog, a closed dialog does nothing", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexNoFolder } });
  const d = dialog(page);
  await expect(d.getByText("No folder chosen")).toBeVisible();
  await d.getByRole("button", { name: "Choose folder…" }).click();
  await expect(d.getByRole("button", { name: "Choose folder…" })).toBeVisible();
  expect(await shell.calls("set_notes_dir")).toEqual([]);
});

test.describe("with a folder chosen in the dialog", () => {
  test("the choice goes to set_notes_dir as returned", async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { index_status: indexNoFolder }, dialogs: { openFolder: "/home/sam/My Notes" } });
    await dialog(page).getByRole("button", { name: "Choose folder…" }).click();
    await expect.poll(async () => (await shell.calls("set_notes_dir")).map((c) => c.args)).toEqual([{ path: "/home/sam/My Notes" }]);
    expect(await shell.fileDialogs()).toEqual([{ kind: "openFolder", options: { title: "Choose your notes folder" } }]);
  });
});

test("a source's page: the Full Disk Access box, Try again, and the status rows", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexIdle } });
  await dialog(page).getByRole("button", { name: /^WhatsApp/ }).click();
  const d = dialog(page);
  await expect(d.getByRole("heading", { name: "WhatsApp" })).toBeVisible();
  const box = d.getByRole("alert");
  await expect(box).toContainText("Quillet needs Full Disk Access to read WhatsApp.");
  await expect(box).toContainText("In System Settings, open Privacy & Security → Full Disk Access, turn on Quillet, then try again.");
  await expect(d.getByText("Not syncing")).toBeVisible();
  await expect(d.getByText("Never")).toBeVisible();
  await checkState(page, "settings-source-fda");

  // This system has no such settings page: the reply's text goes to the toast.
  await shell.setFailure("open_full_disk_access", "There's no such settings page on this system.");
  await box.getByRole("button", { name: "Open System Settings" }).click();
  await expect(page.locator(".set-toast")).toHaveText("There's no such settings page on this system.");

  await box.getByRole("button", { name: "Try again" }).click();
  await expect(d.getByRole("alert")).toHaveCount(0);
  await expect(d.getByText("Checking", { exact: true })).toBeVisible();
  expect((await shell.calls("set_source_enabled")).map((c) => c.args)).toEqual([{ id: "whatsapp", enabled: true }]);

  // Another error shows its own text.
  await page.keyboard.press("Escape");
  await dialog(page).getByRole("button", { name: /^Mail/ }).click();
  await expect(dialog(page).getByRole("alert")).toContainText("database is locked");
  await expect(dialog(page).getByRole("alert").getByRole("button", { name: "Open System Settings" })).toHaveCount(0);
  await expect(dialog(page).getByRole("switch", { name: "Sync Mail" })).toBeVisible();
});

test("Index & storage: counts by source and Rebuild… after its confirmation", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexIdle } });
  await go(page, "Index & storage");
  const d = dialog(page);
  await expect(d.getByText("Up to date")).toBeVisible();
  // 40 + 1,234 + 0 + 10 + 7 (Calendar is off).
  await expect(d.locator(".set-row", { hasText: "Passages" })).toContainText("1,291");
  await expect(d.getByText("12 files")).toBeVisible();
  await expect(d.locator(".set-row", { hasText: "Calendar" })).toHaveCount(0);
  await d.getByRole("button", { name: "Rebuild…" }).click();
  const c = confirmDialog(page);
  await expect(c.getByRole("heading", { name: "Rebuild the index?" })).toBeVisible();
  await expect(c).toContainText(
    "Quillet re-reads and re-embeds every source. Until it's done, which can take a while on large folders, search finds only what has been read again.",
  );
  await c.getByRole("button", { name: "Rebuild" }).click();
  await expect.poll(async () => (await shell.calls("reindex")).length).toBe(1);
});

for (const [name, status] of [
  ["busy", indexBusy],
  ["without a notes folder", indexNoFolder],
] as const) {
  test(`Index & storage: Rebuild… is disabled ${name}`, async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { index_status: status } });
    await go(page, "Index & storage");
    await expect(dialog(page).getByRole("button", { name: "Rebuild…" })).toBeDisabled();
    if (name === "busy") await expect(dialog(page).getByText("Indexing 1,200 of 3,400")).toBeVisible();
    else await expect(dialog(page).getByText("No folder chosen")).toBeVisible();
  });
}

test("Index & storage: a failed run", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: { ...indexIdle, lastError: "embedding server unreachable" } } });
  await go(page, "Index & storage");
  await expect(dialog(page).getByText("Last run failed")).toBeVisible();
  await expect(dialog(page).getByText("embedding server unreachable")).toBeVisible();
});

test("Sources: a chosen folder that cannot be read stays chosen and says why", async ({ page, shell }) => {
  await openSettings(page, shell, {
    replies: { index_status: { ...indexIdle, docs: 0, chunks: 0, notesDirError: "No such file or directory" } },
  });
  const d = dialog(page);
  await expect(d.getByText("~/Notes · No such file or directory")).toHaveAttribute("title", "/home/sam/Notes");
  await expect(d.getByRole("button", { name: "Change…" })).toBeVisible();
});
