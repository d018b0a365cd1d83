// Setting up Quillet's model from the Ask screen's notice: a set-up that cannot start says why
// where the user pressed, and one that fails later leaves the engine as it was; the model becomes
// the engine only once it runs.
import { test, expect } from "../../support/test";
import { aiStatuses } from "../../fixtures/settings";

const downloadNotice = {
  ...aiStatuses.linux,
  plan: {
    engine: null,
    deeper: false,
    autoPrivateCloud: false,
    notice: {
      kind: "appleUnavailable",
      text: "No model is set up to answer on this computer yet. To get answers, connect a cloud model with your API key, or set up Quillet's own model.",
      actions: [
        { id: "downloadModel", label: "Download Quillet's model" },
        { id: "useKey", label: "Use your own API key" },
      ],
      blocking: true,
    },
  },
};

const status = (state: string, error: string | null = null) => ({
  state,
  memoryGb: 32,
  downloaded: 0,
  total: 6_577_841_376,
  error,
  external: false,
  downloadable: true,
});

const unhealthy = { chat: false, embed: true, cloudOnly: false };

async function pressDownload(page: import("@playwright/test").Page) {
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^New conversation/ }).click();
  await page.locator(".engine-notice").getByRole("button", { name: "Download Quillet's model" }).click();
}

test("a set-up that cannot start says why on the Ask screen and chooses nothing", async ({ page, shell }) => {
  const reason = "The chat model's checksum is not configured in this build of Quillet, so the model can't be downloaded or checked.";
  await shell.open({ platform: "linux", replies: { ai_status: downloadNotice, llm_health: unhealthy, chat_model_status: status("missing") } });
  await shell.setFailure("set_up_chat_model", reason);
  await pressDownload(page);
  await expect(page.locator(".toast")).toHaveText(reason);
  await expect(page.locator(".engine-notice")).toBeVisible();
  await expect(page.getByRole("dialog", { name: "Settings" })).toHaveCount(0);
  expect(await shell.calls("set_ai_settings")).toHaveLength(0);
});

test("a download that fails later leaves the engine as it was and says why", async ({ page, shell }) => {
  await shell.open({ platform: "linux", replies: { ai_status: downloadNotice, llm_health: unhealthy, chat_model_status: status("missing") } });
  await pressDownload(page);
  await expect.poll(async () => (await shell.calls("set_up_chat_model")).length).toBe(1);
  const d = page.getByRole("dialog", { name: "Settings" });
  await expect(d.getByRole("heading", { name: "Models" })).toBeVisible();
  await shell.emit("chat-model", status("downloading"));
  await shell.emit("chat-model", status("missing", "network: Could not resolve host: huggingface.co"));
  await expect(page.locator(".toast")).toHaveText("network: Could not resolve host: huggingface.co");
  await expect(d.locator(".set-row", { hasText: "Chat model" }).getByText("network: Could not resolve host: huggingface.co")).toBeVisible();
  expect(await shell.calls("set_ai_settings")).toHaveLength(0);
});

test("the model becomes the engine once it runs", async ({ page, shell }) => {
  await shell.open({ platform: "linux", replies: { ai_status: downloadNotice, llm_health: unhealthy, chat_model_status: status("missing") } });
  await pressDownload(page);
  await expect.poll(async () => (await shell.calls("set_up_chat_model")).length).toBe(1);
  await shell.emit("chat-model", status("starting"));
  expect(await shell.calls("set_ai_settings")).toHaveLength(0);
  await shell.emit("chat-model", status("ready"));
  await expect
    .poll(async () => (await shell.calls("set_ai_settings")).map((c) => (c.args.settings as { choice: string }).choice))
    .toEqual(["local"]);
});
