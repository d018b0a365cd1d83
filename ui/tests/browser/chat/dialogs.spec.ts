import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { answerScript } from "../../fixtures/chat";
import type { Locator, Page } from "@playwright/test";
import type { Shell } from "../../support/test";

/** Asks a question whose answer suggests `action`, and returns the action card's button. */
async function cardFor(page: Page, shell: Shell, action: unknown, button: string, more: Record<string, unknown> = {}): Promise<Locator> {
  await page.clock.install();
  await shell.open({ replies: { suggest_action: action, ...more } as never });
  await page.getByRole("button", { name: /New conversation/ }).click();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("Please do it");
  await box.press("Enter");
  await shell.play(answerScript);
  await shell.finish();
  const b = page.getByRole("button", { name: button });
  await expect(b).toBeVisible();
  return b;
}

/** Presses Tab until `target` has the focus. */
async function tabTo(page: Page, target: Locator) {
  for (let i = 0; i < 20; i++) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error("never reached by Tab");
}

const event = { kind: "event", title: "Dinner with Ana", start: "2026-03-02T23:00", allDay: false, durationMinutes: 90, notes: null };

test("Add to Calendar by keyboard alone: arguments, outcome, closing and focus given back", async ({ page, shell }) => {
  const open = await cardFor(page, shell, event, "Add to Calendar");
  await expect(page.locator(".action-card")).toContainText("Dinner with Ana");
  await expect(page.locator(".action-card .action-line")).toHaveText(/^Mon, Mar 2, 11:00\sPM$/);
  await open.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Add to Calendar" });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByLabel("Title")).toBeFocused();
  await expect(dialog.getByLabel("All day")).not.toBeChecked();
  await expect(dialog.getByLabel("Length")).toHaveValue("90");
  await expect(dialog.getByLabel("Calendar")).toHaveValue("Home");
  await checkState(page, "dialog-calendar");
  await page.keyboard.press("End");
  await page.keyboard.type("!");
  const add = dialog.getByRole("button", { name: "Add", exact: true });
  await tabTo(page, add);
  await page.keyboard.press("Enter");
  await expect(dialog.getByText("Added to Home.")).toBeVisible();
  await expect(add).toBeDisabled();
  expect((await shell.calls("add_event")).map((c) => c.args)).toEqual([
    {
      event: { title: "Dinner with Ana!", start: "2026-03-02T23:00", end: "2026-03-03T00:30", allDay: false, notes: null, calendar: "Home" },
    },
  ]);
  await page.clock.runFor(1500);
  await expect(dialog).toHaveCount(0);
  // The focus goes back on the next timer tick, which the test's clock has to let through.
  await page.clock.runFor(20);
  await expect(open).toBeFocused();
});

test("Add to Calendar: failures stay in the footer; all day sends no end; no calendar list hides the choice", async ({ page, shell }) => {
  const open = await cardFor(page, shell, { ...event, start: "2026-03-02", allDay: true }, "Add to Calendar", {});
  await shell.setFailure("calendars_list", "no access");
  await shell.setFailure("add_event", "Error: Calendar access denied");
  await open.click();
  const dialog = page.getByRole("dialog", { name: "Add to Calendar" });
  await expect(dialog.getByLabel("All day")).toBeChecked();
  await expect(dialog.getByLabel("Time")).toHaveCount(0);
  await expect(dialog.getByLabel("Calendar")).toHaveCount(0);
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await expect(dialog.getByText("Calendar access denied", { exact: true })).toBeVisible();
  await shell.setReply("add_event", { via: "file", calendar: null });
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await expect(dialog.getByText("Calendar opened it — confirm there to add it.")).toBeVisible();
  const calls = (await shell.calls("add_event")).map((c) => c.args);
  expect(calls[1]).toEqual({
    event: { title: "Dinner with Ana", start: "2026-03-02", end: null, allDay: true, notes: null, calendar: null },
  });
  // A blank title disables Add; Esc closes.
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
});

test("Add to Reminders: a date alone, then no date", async ({ page, shell }) => {
  const open = await cardFor(page, shell, { kind: "reminder", title: "Pack the adapter", due: "2026-03-13", notes: null }, "Add to Reminders");
  await expect(page.locator(".action-card .action-line")).toHaveText("Fri, Mar 13 · Reminders");
  await open.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Add to Reminders" });
  await expect(dialog.getByLabel("To-do")).toBeFocused();
  await expect(dialog.getByLabel("Date (optional)")).toHaveValue("2026-03-13");
  await expect(dialog.getByLabel("Time")).toHaveValue("");
  await checkState(page, "dialog-reminders");
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await expect(dialog.getByRole("button", { name: "Add", exact: true })).toBeDisabled();
  await page.keyboard.type("Pack");
  await tabTo(page, dialog.getByRole("button", { name: "Add", exact: true }));
  await page.keyboard.press("Enter");
  await expect(dialog.getByText("Added to Reminders → Quillet.")).toBeVisible();
  await page.clock.runFor(1500);
  await expect(dialog).toHaveCount(0);

  await open.click();
  await dialog.getByLabel("Date (optional)").fill("");
  await expect(dialog.getByLabel("Time")).toHaveCount(0);
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await expect(dialog.getByText("Added to Reminders → Quillet.")).toBeVisible();
  expect((await shell.calls("add_reminder")).map((c) => c.args)).toEqual([
    { reminder: { title: "Pack", due: "2026-03-13", notes: null } },
    { reminder: { title: "Pack the adapter", due: null, notes: null } },
  ]);
});

test("Message: drafted, sent, kept as a draft and restored without a new request", async ({ page, shell, context }) => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const action = { kind: "message", personKey: "ana lima", personName: "Ana Lima", instruction: "ask about the tram pass" };
  const open = await cardFor(page, shell, action, "Write it");
  await expect(page.locator(".action-card")).toContainText("Message Ana Lima");
  await open.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Message Ana Lima" });
  await expect(dialog.getByRole("textbox", { name: "Instruction" })).toBeFocused();
  await expect(dialog.getByRole("textbox", { name: "Message" })).toHaveValue("Hi Ana! Just checking you got the tram pass.");
  await expect(dialog.getByText("Drafted by the model on this Mac. Edit it as you like.")).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Redraft" })).toBeVisible();
  await checkState(page, "dialog-message");
  expect((await shell.calls("draft_message")).map((c) => c.args)).toEqual([{ key: "ana lima", instruction: "ask about the tram pass" }]);
  expect((await shell.calls("message_channel")).map((c) => c.args)).toEqual([{ key: "ana lima" }]);

  await dialog.getByRole("textbox", { name: "Message" }).fill("Hi Ana, tram pass?");
  await tabTo(page, dialog.getByRole("button", { name: "Open in WhatsApp" }));
  await page.keyboard.press("Enter");
  await expect(dialog.getByText("Opened in WhatsApp. Check it and press send there.")).toBeVisible();
  expect((await shell.calls("open_message")).map((c) => c.args)).toEqual([{ key: "ana lima", text: "Hi Ana, tram pass?", subject: null }]);
  await dialog.getByRole("button", { name: "Copy" }).click();
  await expect(dialog.getByText("Copied.", { exact: true })).toBeVisible();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("Hi Ana, tram pass?");
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);

  await open.click();
  await expect(dialog.getByRole("textbox", { name: "Message" })).toHaveValue("Hi Ana, tram pass?");
  await expect(dialog.getByText("Your saved draft. Edit it as you like, or Redraft for a new one.")).toBeVisible();
  expect(await shell.calls("draft_message")).toHaveLength(1);

  // Emptied, the draft is forgotten: the next opening asks again.
  await dialog.getByRole("textbox", { name: "Message" }).fill("   ");
  await page.keyboard.press("Escape");
  await open.click();
  await expect(dialog.getByRole("textbox", { name: "Message" })).toHaveValue("Hi Ana! Just checking you got the tram pass.");
  expect(await shell.calls("draft_message")).toHaveLength(2);
});

test("Message: no channel, a failing draft and a copy-and-open channel", async ({ page, shell }) => {
  const action = { kind: "message", personKey: "book club", personName: "Book club", instruction: "" };
  const open = await cardFor(page, shell, action, "Write it");
  await shell.setReply("message_channel", null);
  await shell.setFailure("draft_message", "Error: the model is busy");
  await open.click();
  const dialog = page.getByRole("dialog", { name: "Message Book club" });
  await expect(dialog.getByText("Quillet can't open a conversation with Book club; copy the text instead.")).toBeVisible();
  await expect(dialog.getByText("the model is busy", { exact: true })).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Copy" })).toBeDisabled();
  expect((await shell.calls("draft_message")).map((c) => c.args)).toEqual([{ key: "book club", instruction: null }]);
  await page.keyboard.press("Escape");

  await shell.setReply("message_channel", { kind: "imessage", prefix: "p", address: null, prefill: false, isGroup: true });
  await shell.setReply("draft_message", { text: "Hello all", draftedBy: "Claude · sonnet" });
  await shell.setReply("open_message", "copied");
  await open.click();
  await expect(dialog.getByText("Drafted by Claude · sonnet. Edit it as you like.")).toBeVisible();
  await dialog.getByRole("button", { name: "Copy and open Messages" }).click();
  await expect(dialog.getByText("Copied. Messages is open — paste it into the group and send.")).toBeVisible();
});
