// What a new user meets on Linux: what cannot work here is not offered, what fails says so and
// where its file is, and the screens say what they need instead of showing empty results.
import type { Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import { checkState, screenshot } from "../../support/screens";
import { answerScript } from "../../fixtures/chat";
import { aiStatuses } from "../../fixtures/settings";
import screens from "../../fixtures/screens";
import { indexStatus } from "../../fixtures/frame";
import { FIXED_NOW, go as goScreen, sample } from "../screens/helpers";
import type { Shell } from "../../support/test";

/** The state at the window's usual width and again at 800 px, where columns are tightest. */
async function atBothWidths(page: Page, name: string) {
  await checkState(page, name);
  const size = page.viewportSize()!;
  await page.setViewportSize({ width: 800, height: size.height });
  await screenshot(page, `${name}-800`);
  await page.setViewportSize(size);
}

async function settingsPage(page: Page, name: string) {
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name }).click();
  return page.getByRole("dialog", { name: "Settings" });
}

/** Asks a question whose answer suggests `action`, on Linux. */
async function answerWith(page: Page, shell: Shell, replies: Record<string, unknown>) {
  await page.clock.install();
  await shell.open({ platform: "linux", replies: { ai_status: aiStatuses.linux, ...replies } as never });
  await page.getByRole("button", { name: /New conversation/ }).click();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("Please do it");
  await box.press("Enter");
  await shell.play(answerScript);
  await shell.finish();
}

const missing = { state: "missing", memoryGb: 32, downloaded: 0, total: 6_577_841_376, error: null, external: false };

test("Models: before any press, a build that cannot download the model says so and how to answer instead", async ({ page, shell }) => {
  await shell.open({
    platform: "linux",
    replies: { ai_status: aiStatuses.linux, chat_model_status: { ...missing, downloadable: false } },
  });
  const d = await settingsPage(page, "Models");
  await expect(d.getByText("Qwen3.5 9B · this build of Quillet can't download it")).toBeVisible();
  await expect(d.getByText("Not available", { exact: true })).toBeVisible();
  await expect(d.getByRole("button", { name: "Download" })).toHaveCount(0);
  await expect(d.getByText(/run a chat server of your own \(at the address in VANTEL_CHAT_URL, or on port 8080 of this computer\)/)).toBeVisible();
  await expect(d.getByText(/Mac\b/)).toHaveCount(0);
  await atBothWidths(page, "linux-models-not-downloadable");
});

test("Models: a failed download shows its reason beside the button", async ({ page, shell }) => {
  const reason = "The chat model's checksum is not configured in this build of Quillet, so the model can't be downloaded or checked.";
  await shell.open({ platform: "linux", replies: { ai_status: aiStatuses.linux, chat_model_status: { ...missing, downloadable: true } } });
  const d = await settingsPage(page, "Models");
  await d.getByRole("button", { name: "Download" }).click();
  await shell.emit("chat-model", { ...missing, downloadable: true, error: reason });
  const row = d.locator(".set-row", { hasText: "Chat model" });
  await expect(row.getByText(reason)).toBeVisible();
  await expect(row.getByRole("button", { name: "Download" })).toBeVisible();
  await atBothWidths(page, "linux-models-download-failed");
});

test("Promises without a model say that finding them needs one, and offer to connect one", async ({ page, shell }) => {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  await shell.open({
    platform: "linux",
    replies: {
      ...screens.replies,
      llm_health: { chat: false, embed: true, cloudOnly: false },
      ai_status: aiStatuses.linux,
      extraction_status: { ...sample.statusDone, paused: "Local model offline" },
      promises_list: [],
    },
  });
  await goScreen(page, "Promises");
  await expect(page.getByText(/^Finding promises needs a model, and the model on this computer isn't running/)).toBeVisible();
  await expect(page.getByText("Nothing you've promised is open.", { exact: false })).toHaveCount(0);
  await expect(page.getByText("Keep in Reminders")).toHaveCount(0);
  await atBothWidths(page, "linux-promises-no-model");
  await page.getByRole("button", { name: "Connect a model" }).click();
  await expect(page.getByRole("dialog", { name: "Settings" }).getByRole("heading", { name: "Models" })).toBeVisible();
});

test("Promises on Linux: no Reminders offered on the rows or the screen", async ({ page, shell }) => {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  await shell.open({ platform: "linux", replies: { ...screens.replies, promises_list: sample.promisesMe } });
  await goScreen(page, "Promises");
  await expect(page.locator(".sc-promise").first()).toBeVisible();
  await expect(page.getByRole("button", { name: "Add to Reminders (syncs to your iPhone)" })).toHaveCount(0);
  await expect(page.getByText("Keep in Reminders")).toHaveCount(0);
  expect(await shell.calls("reminders_auto")).toEqual([]);
});

test("Calendar on Linux offers no new reminder; an event handed on as a file names it and stays", async ({ page, shell }) => {
  const file = "/home/sam/.local/share/app.quillet.Quillet/tmp/Quillet event.ics";
  await shell.open({ platform: "linux", replies: { add_event: { via: "file", calendar: null, file } } });
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^Calendar/ }).click();
  await expect(page.getByRole("button", { name: "Event", exact: true })).toBeVisible();
  await expect(page.getByRole("button", { name: "Reminder", exact: true })).toHaveCount(0);
  await page.getByRole("button", { name: "Event", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Add to Calendar" });
  await dialog.getByLabel("Title").fill("Dentist");
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await expect(dialog.getByText(`Saved as ${file} and handed to your calendar app`, { exact: false })).toBeVisible();
  // Read at leisure: the dialog does not close by itself.
  await page.waitForTimeout(2000);
  await expect(dialog).toBeVisible();
  await atBothWidths(page, "linux-calendar-event-file");
});

test("Message on Linux: WhatsApp is not opened, and a draft's error has room to be read", async ({ page, shell }) => {
  const action = { kind: "message", personKey: "ana lima", personName: "Ana Lima", instruction: "say yes" };
  const sentence = "Drafting this message needs Quillet's model on this Mac, and it isn't running. Set it up in Settings → Models.";
  await answerWith(page, shell, {
    suggest_action: action,
    message_channel: { kind: "whatsapp", prefix: "whatsapp://chat/3", address: "4915112345", prefill: true, isGroup: false },
  });
  await shell.setFailure("draft_message", sentence);
  await page.getByRole("button", { name: "Write it" }).click();
  const dialog = page.getByRole("dialog", { name: "Message Ana Lima" });
  await expect(dialog.getByText(sentence)).toBeVisible();
  await expect(dialog.getByRole("button", { name: /open WhatsApp|Open in WhatsApp/ })).toHaveCount(0);
  await expect(dialog.getByText("WhatsApp can't be opened on this computer: copy the text and send it from WhatsApp yourself.")).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Copy" })).toBeVisible();
  // The outcome spans the footer instead of a column a word wide.
  const width = await dialog.locator(".dialog-outcome").evaluate((el) => el.getBoundingClientRect().width);
  expect(width).toBeGreaterThan(300);
  await atBothWidths(page, "linux-message-no-model");
});

test("A suggested reminder on Linux says why it can't be added", async ({ page, shell }) => {
  await answerWith(page, shell, { suggest_action: { kind: "reminder", title: "Book the table", due: null, notes: null } });
  const card = page.locator(".action-card");
  await expect(card.getByRole("button", { name: "Add to Reminders" })).toBeDisabled();
  await expect(card).toContainText("Reminders isn't available on this computer, so Quillet can't add this reminder.");
});

test("Source cards on Linux: no opener that cannot work, and a file that did not open says where it is", async ({ page, shell }) => {
  await answerWith(page, shell, { suggest_action: null });
  await shell.setFailure("open_note", "Error: io: No such file or directory");
  const turn = page.locator(".turn").last();
  await turn.locator(".sources-toggle").click();
  const chatCard = turn.locator(".source-card[data-number='2']");
  await chatCard.locator(".source-head").click();
  await expect(chatCard.getByRole("button", { name: /^Open/ })).toHaveCount(0);
  const note = turn.locator(".source-card[data-number='1']");
  await note.locator(".source-head").click();
  await note.getByRole("button", { name: "Open file" }).click();
  await expect(note.getByRole("alert")).toHaveText(
    "Couldn't open it (io: No such file or directory). The file is at /home/sam/Notes/trips/lisbon.md.",
  );
  await atBothWidths(page, "linux-source-open-failed");
});

test("A person with two numbers: one chip to ask about, and the conversations told apart in Look in", async ({ page, shell }) => {
  const chats = [
    { prefix: "imessage://chat/1", name: "Ana Lima", lastActive: 1765530000, source: "imessage", address: "+49 151 111" },
    { prefix: "imessage://chat/2", name: "Ana Lima", lastActive: 1765520000, source: "imessage", address: "+49 151 222" },
    { prefix: "whatsapp://chat/3", name: "Ana Lima", lastActive: 1765510000, source: "whatsapp", address: null },
    { prefix: "imessage://chat/4", name: "Ben Okafor", lastActive: 1765400000, source: "imessage", address: null },
  ];
  await shell.open({ platform: "linux", replies: { list_chats: chats } });
  await page.getByRole("button", { name: /New conversation/ }).click();
  // The lit "New conversation" keeps its label whole on one line, also at 800 px.
  for (const width of [1100, 800]) {
    await page.setViewportSize({ width, height: 760 });
    const label = page.locator(".new-conv span");
    expect(await label.evaluate((el) => el.scrollWidth <= el.clientWidth && el.getClientRects().length === 1)).toBe(true);
    expect(await page.locator(".new-conv").evaluate((el) => el.getBoundingClientRect().height)).toBeLessThan(40);
  }
  await page.setViewportSize({ width: 1100, height: 760 });
  const chips = page.locator(".ask-about .chip");
  await expect(chips).toHaveText(["Ana Lima", "Ben Okafor"]);
  await page.getByRole("button", { name: /^Look in/ }).click();
  const items = page.locator(".pick-list.people .pick");
  await expect(items).toHaveCount(4);
  await expect(items.nth(0)).toContainText("Ana Lima · +49 151 111");
  await expect(items.nth(1)).toContainText("Ana Lima · +49 151 222");
  await expect(items.nth(2)).toContainText("Ana Lima · WhatsApp");
  await expect(items.nth(3)).toContainText("Ben Okafor");
  await atBothWidths(page, "linux-look-in-same-names");
});

test("Index & storage and Privacy on Linux: a rebuild whose errors repeat unreadable files did not fail, and no Apple", async ({ page, shell }) => {
  const failedFiles = [{ path: "/home/sam/Notes/b.pdf", reason: "PDF: not a PDF file" }];
  await shell.open({
    platform: "linux",
    replies: {
      ai_status: aiStatuses.linux,
      index_status: {
        ...indexStatus,
        state: "idle",
        notesDir: "/home/sam/Notes",
        docs: 1,
        lastError: "/home/sam/Notes/b.pdf: PDF: not a PDF file",
        failedFiles,
      },
    },
  });
  const d = await settingsPage(page, "Index & storage");
  await expect(d.getByText("Last run failed")).toHaveCount(0);
  await expect(d.getByText("1 file could not be read").first()).toBeVisible();
  await expect(d.getByText("1 file", { exact: true })).toBeVisible();
  await atBothWidths(page, "linux-storage-unreadable-only");
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Privacy" }).click();
  await expect(d.getByText("Everything is read and indexed on this computer. Here you choose what a cloud model may see.")).toBeVisible();
  await expect(d.getByText(/Apple/)).toHaveCount(0);
});
