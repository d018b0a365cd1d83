import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { aiStatuses, chatModels, cloudClaudeCode, cloudConnected, cloudNone, cloudWithClaudeCode } from "../../fixtures/settings";
import { confirmDialog, dialog, go, openSettings } from "./helpers";

const choice = (page: import("@playwright/test").Page, label: string) =>
  dialog(page).getByRole("radiogroup", { name: "Answer questions with" }).getByRole("radio", { name: new RegExp(`^${label}`) });

test("the engine choices: picking one sends the settings with the new choice", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { ai_status: aiStatuses.mac27, cloud_status: cloudConnected } });
  await go(page, /^Models/);
  await expect(choice(page, "Apple Intelligence")).toHaveAttribute("aria-checked", "true");
  await expect(choice(page, "Apple Intelligence")).toContainText("Built into macOS. Private: runs on this Mac, no download.");
  await expect(choice(page, "Your own API key")).toContainText("Claude Sonnet · faster, sees only the passages each question needs");
  await shell.setReply("set_ai_settings", { ...aiStatuses.mac27, plan: { ...aiStatuses.mac27.plan, engine: "local" }, settings: { ...aiStatuses.mac27.settings, choice: "local" } });
  await choice(page, "Quillet's model").click();
  await expect(choice(page, "Quillet's model")).toHaveAttribute("aria-checked", "true");
  expect((await shell.calls("set_ai_settings")).map((c) => c.args)).toEqual([
    { settings: { choice: "local", autoPrivateCloud: true, privateCloudConsent: true } },
  ]);
  await checkState(page, "settings-models-mac27");
});

test("Apple Private Cloud: absent on macOS 26; on 27 its switch sends the same choice with the new setting", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { ai_status: aiStatuses.mac26 } });
  await go(page, /^Models/);
  await expect(choice(page, "Apple Intelligence")).toBeVisible();
  await expect(dialog(page).getByText("Apple Private Cloud", { exact: true })).toHaveCount(0);

  await shell.setReply("ai_status", aiStatuses.mac27);
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: /^Settings/ }).click();
  await go(page, /^Models/);
  const sw = dialog(page).getByRole("switch", { name: "Use Apple Private Cloud automatically when needed" });
  await expect(sw).toHaveAttribute("aria-checked", "true");
  await expect(dialog(page).getByText("Only when a question needs more of your sources than fit on this Mac.")).toBeVisible();
  await expect(dialog(page).getByText("For harder questions, “Deeper answer” uses Apple Private Cloud.", { exact: false })).toBeVisible();
  await shell.setReply("set_ai_settings", { ...aiStatuses.mac27, settings: { ...aiStatuses.mac27.settings, autoPrivateCloud: false } });
  await sw.click();
  await expect(sw).toHaveAttribute("aria-checked", "false");
  expect((await shell.calls("set_ai_settings")).map((c) => c.args)).toEqual([
    { settings: { choice: "apple", autoPrivateCloud: false, privateCloudConsent: true } },
  ]);
});

for (const [name, ai, disabled, text] of [
  ["at its limit", aiStatuses.mac27Limit, false, "Today's limit is reached. Answers stay on this Mac until it resets."],
  ["unavailable", aiStatuses.mac27Unavailable, true, "Apple Private Cloud isn't ready on this Mac yet."],
  ["with the engine not apple", { ...aiStatuses.mac27, plan: { ...aiStatuses.mac27.plan, engine: "local" as const } }, true, "Only when a question needs more of your sources than fit on this Mac."],
] as const) {
  test(`Apple Private Cloud ${name}`, async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { ai_status: ai } });
    await go(page, /^Models/);
    const sw = dialog(page).getByRole("switch", { name: "Use Apple Private Cloud automatically when needed" });
    if (disabled) await expect(sw).toBeDisabled();
    else await expect(sw).toBeEnabled();
    await expect(dialog(page).getByText(text)).toBeVisible();
  });
}

test("the chat-model row follows the chat-model events, and its buttons run their commands", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { chat_model_status: chatModels.missing } });
  // The frame asked once as it started; the page asks once more as it opens.
  expect(await shell.calls("chat_model_status")).toHaveLength(1);
  await go(page, /^Models/);
  const d = dialog(page);
  await expect(d.getByText("Qwen3.5 9B · 5.6 GB download, one time")).toBeVisible();
  expect(await shell.calls("chat_model_status")).toHaveLength(2);
  await d.getByRole("button", { name: "Download" }).click();
  await expect.poll(async () => (await shell.calls("set_up_chat_model")).length).toBe(1);

  await shell.emit("chat-model", chatModels.downloading);
  await expect(d.getByText("Downloading · 2.8 of 5.6 GB")).toBeVisible();
  await expect(d.getByRole("progressbar", { name: "Chat model download" })).toHaveAttribute("aria-valuenow", "50");
  await d.getByRole("button", { name: "Pause" }).click();
  await expect.poll(async () => (await shell.calls("cancel_chat_model")).length).toBe(1);

  await shell.emit("chat-model", chatModels.partly);
  await expect(d.getByText("Qwen3.5 9B · 1.3 of 5.6 GB downloaded")).toBeVisible();
  await expect(d.getByRole("button", { name: "Resume" })).toBeVisible();
  await shell.emit("chat-model", chatModels.verifying);
  await expect(d.getByText("Checking the download…")).toBeVisible();
  await shell.emit("chat-model", chatModels.starting);
  await expect(d.getByText("Loading the model…")).toBeVisible();
  await shell.emit("chat-model", chatModels.external);
  await expect(d.getByText("Qwen3.5 9B · a server you started")).toBeVisible();
  await expect(d.getByText("Running").first()).toBeVisible();
  await shell.setFailure("set_up_chat_model", "Not enough free disk space.");
  await shell.emit("chat-model", chatModels.failed);
  await expect(d.getByText("llama-server exited")).toBeVisible();
  await d.getByRole("button", { name: "Try again" }).click();
  await expect(page.locator(".set-toast")).toHaveText("Not enough free disk space.");
});

test("a cloud-only computer shows no chat-model row and disables Quillet's model with its memory", async ({ page, shell }) => {
  await openSettings(page, shell, {
    replies: { chat_model_status: chatModels.cloudOnly, llm_health: { chat: false, embed: true, cloudOnly: true } },
  });
  await go(page, /^Models/);
  await expect(choice(page, "Quillet's model")).toBeDisabled();
  await expect(choice(page, "Quillet's model")).toContainText("Needs 16 GB of memory. This Mac has 8 GB.");
  await expect(dialog(page).getByText("Chat model")).toHaveCount(0);
  await expect(dialog(page).getByText("Embedding model")).toBeVisible();
});

test("a key connection: its error stays under the field until the provider changes; success empties the field", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { cloud_status: cloudNone }, failures: { cloud_connect: "Error: The key was refused (401)." } });
  await go(page, /^Models/);
  const d = dialog(page);
  const key = d.getByLabel("Claude (Anthropic) API key");
  await expect(key).toHaveAttribute("type", "password");
  await expect(key).toHaveAttribute("autocomplete", "off");
  await expect(key).toHaveAttribute("spellcheck", "false");
  await expect(key).toHaveAttribute("placeholder", "sk-ant-…");
  const connect = d.getByRole("button", { name: "Connect", exact: true });
  await expect(connect).toBeDisabled();
  await key.fill(" sk-ant-secret ");
  await connect.click();
  await expect(d.getByRole("alert")).toHaveText("Error: The key was refused (401).");
  expect((await shell.calls("cloud_connect")).map((c) => c.args)).toEqual([{ provider: "anthropic", apiKey: " sk-ant-secret " }]);

  await d.getByRole("button", { name: "Gemini" }).click();
  await expect(d.getByRole("alert")).toHaveCount(0);
  await expect(d.getByLabel("Google Gemini API key")).toHaveAttribute("placeholder", "AIza…");
  await d.getByRole("button", { name: "Get a Gemini key" }).click();
  await expect.poll(async () => (await shell.calls("open_url")).map((c) => c.args)).toEqual([{ url: "https://aistudio.google.com/apikey" }]);

  // The next attempt clears the error; "Checking…" while it runs; success empties the field.
  await shell.setReply("cloud_connect", { ...cloudConnected, provider: "gemini", label: "Gemini Pro", model: "gemini-pro", models: ["gemini-pro"] });
  await shell.hold("cloud_connect");
  await d.getByRole("button", { name: "Connect", exact: true }).click();
  await expect(d.getByRole("button", { name: "Checking…" })).toBeDisabled();
  await shell.release("cloud_connect", 0, { ...cloudConnected, provider: "gemini", label: "Gemini Pro", model: "gemini-pro", models: ["gemini-pro"] });
  await expect(d.getByText("Google Gemini", { exact: true })).toBeVisible();
  // A first connection chooses the cloud engine.
  await expect.poll(async () => (await shell.calls("set_ai_settings")).map((c) => (c.args.settings as { choice: string }).choice)).toEqual(["cloud"]);
  // The key is nowhere else: not in storage, not in the page.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  expect(stored).not.toContain("sk-ant-secret");
  expect(await page.content()).not.toContain("sk-ant-secret");
});

test("Use your Claude plan connects through Claude Code without a key", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { cloud_status: cloudWithClaudeCode, cloud_connect: cloudClaudeCode } });
  await go(page, /^Models/);
  const d = dialog(page);
  await expect(d.getByText("Through Claude Code, already installed on this Mac. No key needed.")).toBeVisible();
  await d.locator(".set-row", { hasText: "Use your Claude plan" }).getByRole("button", { name: "Connect" }).click();
  await expect(d.getByText("Claude Code (your Claude plan)")).toBeVisible();
  await expect(d.getByText("Through Claude Code on this Mac")).toBeVisible();
  expect((await shell.calls("cloud_connect")).map((c) => c.args)).toEqual([{ provider: "claude-code", apiKey: null }]);
  await checkState(page, "settings-models-claude-code");
});

test("a connected key: the current model first, choosing another, and Disconnect", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { cloud_status: cloudConnected, cloud_disconnect: cloudNone } });
  await go(page, /^Models/);
  const d = dialog(page);
  const model = d.getByLabel("Model");
  await expect(model.locator("option")).toHaveText(["claude-retired", "claude-sonnet", "claude-haiku"]);
  await expect(model).toHaveValue("claude-retired");
  await shell.setReply("cloud_set_model", { ...cloudConnected, model: "claude-haiku" });
  await model.selectOption("claude-haiku");
  await expect(model).toHaveValue("claude-haiku");
  expect((await shell.calls("cloud_set_model")).map((c) => c.args)).toEqual([{ model: "claude-haiku" }]);
  await expect(d.getByText("sk-ant-…x7Qa")).toBeVisible();

  await d.getByRole("button", { name: "Disconnect" }).click();
  const c = confirmDialog(page);
  await expect(c.getByRole("heading", { name: "Disconnect Claude (Anthropic)?" })).toBeVisible();
  await expect(c).toContainText("The saved key is removed from this Mac. Questions will be answered on this Mac until you connect again.");
  await c.getByRole("button", { name: "Cancel" }).click();
  expect(await shell.calls("cloud_disconnect")).toEqual([]);
  await d.getByRole("button", { name: "Disconnect" }).click();
  await c.getByRole("button", { name: "Disconnect" }).click();
  await expect(d.getByRole("button", { name: "Claude", exact: true })).toBeVisible();
  expect(await shell.calls("cloud_disconnect")).toHaveLength(1);
});

test("the plan's notice with its actions, and the closing link to Privacy", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { ai_status: aiStatuses.withNotice, cloud_status: cloudNone, chat_model_status: chatModels.ready } });
  await go(page, /^Models/);
  const d = dialog(page);
  await expect(d.getByText("Apple's model isn't available on this Mac. Choose another way to answer.")).toBeVisible();
  await d.getByRole("button", { name: "Use an API key" }).click();
  await expect(d.getByRole("heading", { name: "Models" })).toBeVisible();
  await d.getByRole("button", { name: "Use Quillet's model" }).click();
  await expect.poll(async () => (await shell.calls("set_ai_settings")).map((c) => (c.args.settings as { choice: string }).choice)).toEqual(["local"]);
  // The closing line opens Privacy.
  await d.locator(".set-closing").getByRole("button", { name: "Privacy" }).click();
  await expect(d.getByRole("heading", { name: "Privacy" })).toBeVisible();
});
