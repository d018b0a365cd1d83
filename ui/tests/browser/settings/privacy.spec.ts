import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { cloudConnected, indexIdle, manyChats, qualityNone, rules, sharedLog } from "../../fixtures/settings";
import { confirmDialog, dialog, go, openSettings } from "./helpers";

const sw = (page: import("@playwright/test").Page, name: string) =>
  dialog(page).getByRole("switch", { name: `Let cloud models read ${name}` });

test("every change sends the whole rules; a failed save is read again and shows the rules in force", async ({ page, shell }) => {
  await openSettings(page, shell, {
    replies: { index_status: indexIdle, cloud_status: cloudConnected, list_chats: manyChats },
  });
  await go(page, "Privacy");
  const d = dialog(page);
  await expect(d.getByText("No cloud model is connected", { exact: false })).toHaveCount(0);
  await expect(sw(page, "Documents")).toHaveAttribute("aria-checked", "true");
  await expect(sw(page, "Messages")).toHaveAttribute("aria-checked", "true");
  await expect(sw(page, "WhatsApp")).toHaveAttribute("aria-checked", "false");
  // Calendar is off: it has no row.
  await expect(sw(page, "Calendar")).toHaveCount(0);
  await expect(d.getByRole("button", { name: /Shared history/ })).toContainText("2");
  expect((await shell.calls("shared_log")).map((c) => c.args)).toEqual([{ limit: 200 }]);

  await sw(page, "WhatsApp").click();
  await expect(sw(page, "WhatsApp")).toHaveAttribute("aria-checked", "true");
  await d.getByRole("switch", { name: "Ask before sharing" }).click();
  await expect.poll(async () => (await shell.calls("set_sharing_rules")).map((c) => c.args.rules)).toEqual([
    { sharedSources: ["notes", "imessage", "whatsapp"], privateChats: ["imessage://chat/3"], confirmBeforeSending: false },
    { sharedSources: ["notes", "imessage", "whatsapp"], privateChats: ["imessage://chat/3"], confirmBeforeSending: true },
  ]);

  await shell.setFailure("set_sharing_rules", "Permission denied (os error 13)");
  await sw(page, "Documents").click();
  await expect(page.locator(".set-toast")).toHaveText("Permission denied (os error 13)");
  // The back end kept the rules it had: the page shows those, Documents still shared.
  await expect(sw(page, "Documents")).toHaveAttribute("aria-checked", "true");
  await expect.poll(async () => (await shell.calls("sharing_rules")).length).toBe(2);
});

test("the private-conversation picker: at most 80 rows, filtered, ticking adds and removes", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexIdle, list_chats: manyChats } });
  await go(page, "Privacy");
  const d = dialog(page);
  await expect(d.getByText("No cloud model is connected, so nothing leaves this Mac. These rules apply once you connect one.")).toBeVisible();
  const never = d.getByRole("button", { name: /Never share/ });
  await expect(never).toContainText("1 conversation");
  await never.click();
  const find = d.getByLabel("Find a conversation");
  await expect(find).toBeFocused();
  await expect(d.locator(".set-picker-list li")).toHaveCount(80);
  await checkState(page, "settings-privacy-picker");
  await find.fill("  friend 11");
  await expect(d.locator(".set-picker-list li")).toHaveCount(11);
  await find.fill("climbing");
  await expect(d.getByText("No matches")).toBeVisible();
  await find.fill("Friend 3");
  await d.getByRole("checkbox", { name: "Friend 3", exact: true }).uncheck();
  await expect(never).toContainText("No conversations");
  await d.getByRole("checkbox", { name: "Friend 30" }).check();
  await expect.poll(async () => (await shell.calls("set_sharing_rules")).map((c) => (c.args.rules as typeof rules).privateChats)).toEqual([
    [],
    ["imessage://chat/30"],
  ]);
  // The box's button opens Models.
  await d.getByRole("button", { name: "Connect a cloud model" }).click();
  await expect(d.getByRole("heading", { name: "Models" })).toBeVisible();
});

test("no private-conversation section when no chat belongs to a shared source", async ({ page, shell }) => {
  await openSettings(page, shell, {
    replies: { index_status: indexIdle, list_chats: manyChats.filter((c) => c.source === "whatsapp"), shared_log: [] },
  });
  await go(page, "Privacy");
  await expect(sw(page, "Documents")).toBeVisible();
  await expect(dialog(page).getByText("Never share")).toHaveCount(0);
  await expect(dialog(page).getByRole("button", { name: /Shared history/ })).toContainText("None");
});

test("Shared history: one row open at a time, and clearing after its confirmation", async ({ page, shell }) => {
  await page.clock.install({ time: new Date("2026-12-13T12:00:00+01:00") });
  await openSettings(page, shell, { replies: { shared_log: sharedLog } });
  await go(page, "Privacy");
  await dialog(page).getByRole("button", { name: /Shared history/ }).click();
  const d = dialog(page);
  await expect(d.getByRole("heading", { name: "Shared history" })).toBeVisible();
  const first = d.getByRole("button", { name: /When is the flat inspection\?/ });
  const second = d.getByRole("button", { name: /What did Jonas suggest\?/ });
  await expect(first).toContainText("Claude Sonnet · 2 passages · Dec 13, 2025");
  await expect(second).toContainText("Claude Sonnet · 1 passage · Dec 12, 2025");
  await first.click();
  await expect(d.getByText("The inspection is on Thursday at 10.")).toBeVisible();
  await expect(d.locator(".set-passage strong").first()).toHaveText("Maya");
  await second.click();
  await expect(d.getByText("The inspection is on Thursday at 10.")).toHaveCount(0);
  await expect(d.getByText("The Thai place on Friday.")).toBeVisible();
  await checkState(page, "settings-history");

  await d.getByRole("button", { name: "Clear…" }).click();
  const c = confirmDialog(page);
  await expect(c.getByRole("heading", { name: "Clear shared history?" })).toBeVisible();
  await expect(c).toContainText("This deletes the record kept on this Mac. It can't undo what was already sent to the provider.");
  await c.getByRole("button", { name: "Clear history" }).click();
  await expect(d.getByText("Nothing has been shared with a cloud model.")).toBeVisible();
  expect(await shell.calls("clear_shared_log")).toHaveLength(1);
  // Nothing is left to clear.
  await expect(d.getByRole("button", { name: "Clear…" })).toBeDisabled();
  // Esc returns to Privacy.
  await page.keyboard.press("Escape");
  await expect(d.getByRole("heading", { name: "Privacy" })).toBeVisible();
});

test("About: version, self-test and the label export's footer", async ({ page, shell }) => {
  await openSettings(page, shell);
  await go(page, "About");
  const d = dialog(page);
  await expect(d.locator(".set-row", { hasText: "Version" })).toContainText("1.0.0");
  await expect(d.getByText("Qwen3.5 9B · 24 built-in test conversations")).toBeVisible();
  await expect(d.getByText("91% precise · finds 88%")).toBeVisible();
  await expect(d.getByText("For checking how well promise-finding works. Nothing here leaves this Mac.")).toBeVisible();
  for (const [what, keys] of [["New conversation", "⌘ N"], ["Ask a question", "/"], ["Show or hide the sidebar", "⌘ \\"], ["Stop an answer", "Esc"], ["Settings", "⌘ ,"]]) {
    await expect(d.locator(".set-row", { hasText: what }).locator("kbd")).toHaveText(keys);
  }
  await d.getByRole("button", { name: "Export…" }).click();
  await expect(d.getByText("Saved 3 labelled conversations to /home/sam/.local/share/quillet/labels.jsonl")).toBeVisible();
  await shell.setFailure("export_labels", "Error: No labelled promises yet.");
  await d.getByRole("button", { name: "Export…" }).click();
  await expect(d.getByText("No labelled promises yet.", { exact: true })).toBeVisible();
});

test("About without a self-test", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { promise_quality: qualityNone } });
  await go(page, "About");
  await expect(dialog(page).getByText("Runs once when a new local model is first used.")).toBeVisible();
  await expect(dialog(page).getByText("Not run yet")).toBeVisible();
});

test("About in the browser preview", async ({ page, shell }) => {
  await shell.open({ inShell: false, storage: { "vantel.prefs.v2": JSON.stringify({ app: { onboarded: true } }) } });
  await page.getByRole("button", { name: /^Settings/ }).click();
  await go(page, "About");
  await expect(dialog(page).locator(".set-row", { hasText: "Version" })).toContainText("Browser preview");
  await go(page, "General");
  await expect(dialog(page).getByText("Follows your system in the browser preview.")).toBeVisible();
});

test("Shared history: with an empty log, Clear… is not offered", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { shared_log: [] } });
  await go(page, "Privacy");
  await dialog(page).getByRole("button", { name: /Shared history/ }).click();
  const d = dialog(page);
  await expect(d.getByText("Nothing has been shared with a cloud model.")).toBeVisible();
  await expect(d.getByRole("button", { name: "Clear…" })).toBeDisabled();
  expect(await shell.calls("clear_shared_log")).toHaveLength(0);
});
