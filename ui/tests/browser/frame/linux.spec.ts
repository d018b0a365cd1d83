// On Linux the window says so, and the interface's own words follow: "Ctrl" for shortcut hints,
// "this computer" for "this Mac", the password alone for the app lock, and nothing offered that
// needs macOS. Back-end sentences are shown as they come.
import type { Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { aiStatuses } from "../../fixtures/settings";

const updateNotice = {
  ...aiStatuses.linux,
  plan: {
    engine: null,
    deeper: false,
    autoPrivateCloud: false,
    notice: {
      kind: "appleUnavailable",
      text: "Apple's built-in model needs macOS 26 or later.",
      actions: [
        { id: "updateMacos", label: "Update macOS" },
        { id: "downloadModel", label: "Download Quillet's model" },
        { id: "useKey", label: "Use your own API key" },
      ],
      blocking: true,
    },
  },
};

async function settingsPage(page: Page, name: string) {
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name }).click();
}

for (const platform of ["linux", "mac"] as const) {
  test(`the interface's own words on ${platform}: shortcuts, the machine, the app lock, and what is offered`, async ({ page, shell }) => {
    const linux = platform === "linux";
    await shell.open({ platform, replies: { ai_status: updateNotice } });
    const sidebar = page.getByRole("navigation", { name: "Sidebar" });
    await expect(sidebar.locator("kbd")).toHaveText(linux ? "Ctrl+N" : "⌘N");
    await sidebar.getByRole("button", { name: /^New conversation/ }).click();
    await expect(page.locator(".empty-line")).toHaveText(
      `Your documents, messages, email and calendar stay safely on ${linux ? "this computer" : "this Mac"}.`,
    );
    // The back end's own sentence is shown as it came; only the action that needs macOS goes.
    const notice = page.locator(".engine-notice");
    await expect(notice).toContainText("Apple's built-in model needs macOS 26 or later.");
    await expect(notice.getByRole("button", { name: "Update macOS" })).toHaveCount(linux ? 0 : 1);
    await expect(notice.getByRole("button", { name: "Download Quillet's model" })).toBeVisible();
    if (linux) await checkState(page, "linux-empty-chat");

    await sidebar.getByRole("button", { name: "Hide sidebar" }).click();
    await expect(page.getByRole("button", { name: linux ? "Show sidebar (Ctrl+\\)" : "Show sidebar (⌘\\)" })).toBeVisible();
    await page.getByRole("button", { name: /^Show sidebar/ }).click();

    await page.getByRole("button", { name: /^Settings/ }).click();
    const d = page.getByRole("dialog", { name: "Settings" });
    await expect(d.getByText(linux ? "Apps on this computer" : "Apps on this Mac", { exact: true })).toBeVisible();
    await settingsPage(page, "General");
    await expect(d.getByText(linux ? "Require your password" : "Require Touch ID or password", { exact: true })).toBeVisible();
    await expect(d.getByText("Touch ID")).toHaveCount(linux ? 0 : 1);
    await settingsPage(page, "Models");
    await expect(d.getByRole("radio", { name: /Apple Intelligence/ })).toHaveCount(linux ? 0 : 1);
    await expect(d.getByRole("button", { name: "Update macOS" })).toHaveCount(linux ? 0 : 1);
    await expect(d.getByText(linux ? "On this computer" : "On this Mac", { exact: true })).toBeVisible();
    if (linux) await checkState(page, "linux-settings-models");
    await settingsPage(page, "About");
    await expect(d.getByText(linux ? "Ctrl N" : "⌘ N", { exact: true })).toBeVisible();
    await expect(d.getByText(linux ? "Ctrl ," : "⌘ ,", { exact: true })).toBeVisible();
    await settingsPage(page, "How it works");
    await expect(d.getByRole("heading", { name: linux ? "Everything stays on this computer" : "Everything stays on this Mac" })).toBeVisible();
    await expect(d.getByText(/Apple's built-in model answers by default/)).toHaveCount(linux ? 0 : 1);
    if (linux) {
      await expect(d.getByText(/Quillet's own model answers on this computer/)).toBeVisible();
      await expect(d.locator(".dg-node", { hasText: "Apple Intelligence" })).toHaveCount(0);
      await expect(d.getByText(/Mac\b/)).toHaveCount(0);
    }
  });
}

test("the introduction on Linux describes the engines this system has", async ({ page, shell }) => {
  await shell.open({ platform: "linux", firstStart: true });
  const d = page.getByRole("dialog", { name: "How Quillet works" });
  await d.getByRole("button", { name: "Show me" }).click();
  await expect(d.getByRole("heading", { name: "Everything stays on this computer" })).toBeVisible();
  await d.getByRole("button", { name: "Next" }).click();
  await d.getByRole("button", { name: "Next" }).click();
  await expect(d.getByRole("heading", { name: "The right model for each question" })).toBeVisible();
  await expect(d).toContainText("Quillet's own model answers on this computer");
  await expect(d).not.toContainText("Apple");
  await expect(d.locator(".dg-node")).toHaveText([/Quillet's model/, /Your API key/]);
  await checkState(page, "linux-intro-models");
});
