// Where this build cannot get Quillet's model and no cloud model is connected, nothing here can
// draft a message: Draft says so and why, wherever the Message dialog opens, instead of a press
// that does nothing; a chat server that starts later makes it draft again. The composer's model
// menu shows that model as Settings → Models does.
import type { Page } from "@playwright/test";
import { test, expect, type Shell } from "../../support/test";
import { checkState } from "../../support/screens";
import screens, { briefReply, FIXED_NOW } from "../../fixtures/screens";
import { aiStatuses, cloudConnected, cloudNone } from "../../fixtures/settings";
import { passDone, sample } from "./helpers";

const unobtainable = { state: "missing", memoryGb: 32, downloaded: 0, total: 6_577_841_376, error: null, external: false, downloadable: false };
// The plan of this build with nothing to answer: no engine, and a notice saying what can answer.
const nothingAnswers = {
  ...aiStatuses.linux,
  plan: {
    engine: null,
    deeper: false,
    autoPrivateCloud: false,
    notice: {
      kind: "appleUnavailable",
      text: "No model is set up to answer on this computer yet. To get answers, connect a cloud model with your API key, or run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this computer) and reopen Quillet.",
      actions: [{ id: "useKey", label: "Use your own API key" }],
      blocking: true,
    },
  },
};
const noServer = { chat: false, embed: true, cloudOnly: false };
const mail = { kind: "mail", prefix: "mail/x", address: "x@example.com", prefill: true, isGroup: false };
const WHY =
  "Drafting needs a model: none is running on this computer, and no cloud model is connected. Run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this computer) and reopen Quillet, or, for a conversation your privacy rules let leave this computer, connect a cloud model in Settings → Models.";

async function open(page: Page, shell: Shell, replies: Record<string, unknown> = {}) {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  await shell.open({
    platform: "linux",
    replies: {
      ...screens.replies,
      daily_brief: briefReply,
      extraction_status: passDone,
      ai_status: nothingAnswers,
      llm_health: noServer,
      chat_model_status: unobtainable,
      cloud_status: cloudNone,
      message_channel: mail,
      ...replies,
    },
  });
}

async function expectDraftSaysWhy(page: Page, shell: Shell, name: string) {
  const drafts = (await shell.calls("draft_message")).length;
  const dialog = page.getByRole("dialog", { name: `Message ${name}` });
  const draft = dialog.getByRole("button", { name: "Draft" });
  await expect(draft).toHaveAttribute("aria-disabled", "true");
  await expect(draft).toHaveAccessibleDescription(WHY);
  await expect(dialog.getByText(WHY)).toBeInViewport();
  // Opening asks for no draft that could only fail, and neither does a press (it stays focusable,
  // so the keyboard reaches it and its reason) or Enter in the instruction.
  await draft.click({ force: true });
  await draft.focus();
  await page.keyboard.press("Space");
  await dialog.getByRole("textbox", { name: "Instruction" }).press("Enter");
  await expect(dialog.getByText(WHY)).toBeInViewport();
  expect(await shell.calls("draft_message")).toHaveLength(drafts);
  return dialog;
}

test("Today's Reply and a person's Message say why Draft can do nothing, until a chat server runs", async ({ page, shell }) => {
  await open(page, shell);
  await page.getByRole("listitem").filter({ hasText: "Bo Ek" }).getByRole("button", { name: "Reply" }).click();
  const dialog = await expectDraftSaysWhy(page, shell, "Bo Ek");
  await checkState(page, "message-nothing-drafts");

  // A chat server of the user's own started meanwhile: the next health check lets Draft draft.
  await shell.setReply("llm_health", { chat: true, embed: true, cloudOnly: false });
  await shell.setReply("draft_message", { text: "See you Sunday!", draftedBy: "this Mac" });
  await page.clock.runFor(15_000);
  const draft = dialog.getByRole("button", { name: "Draft" });
  await expect(draft).not.toHaveAttribute("aria-disabled", "true");
  await expect(dialog.getByText(WHY)).toHaveCount(0);
  await draft.click();
  await expect(dialog.getByRole("textbox", { name: "Message" })).toHaveValue("See you Sunday!");
  expect((await shell.calls("draft_message")).map((c) => c.args)).toEqual([{ key: "bo ek", instruction: null }]);
  await page.keyboard.press("Escape");

  await shell.setReply("llm_health", noServer);
  await page.clock.runFor(15_000);
  await expect.poll(async () => (await shell.calls("llm_health")).length).toBeGreaterThan(2);
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^People/ }).click();
  await page.getByRole("button", { name: /Ana Lopez/ }).click();
  await page.getByRole("button", { name: "Message", exact: true }).click();
  await expectDraftSaysWhy(page, shell, sample.person.person.name);
});

test("with a cloud model connected Draft asks the back end, which says what can draft this conversation", async ({ page, shell }) => {
  const stays =
    "Drafting this message needs a model on this computer, and none is running. To draft here, run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this computer) and reopen Quillet.";
  await open(page, shell, { cloud_status: cloudConnected });
  await shell.setFailure("draft_message", `Error: ${stays}`);
  await page.getByRole("listitem").filter({ hasText: "Bo Ek" }).getByRole("button", { name: "Reply" }).click();
  const dialog = page.getByRole("dialog", { name: "Message Bo Ek" });
  await expect(dialog.getByRole("status").filter({ hasText: stays })).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Draft" })).not.toHaveAttribute("aria-disabled", "true");
  expect(await shell.calls("draft_message")).toHaveLength(1);
});

test("the composer's model menu shows Quillet's model as not available here, and why", async ({ page, shell }) => {
  await open(page, shell);
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^New conversation/ }).click();
  await page.getByRole("button", { name: /Answer with/ }).click();
  const item = page.getByRole("menu", { name: "Answer with" }).getByRole("menuitem", { name: /Quillet's model/ });
  await expect(item).toHaveAttribute("aria-disabled", "true");
  await expect(item).toContainText("Not available");
  await expect(item).toContainText("This build of Quillet can't download it.");
  await expect(item).not.toContainText("Needs setup");
  await checkState(page, "chat-answer-with-unobtainable");
});
