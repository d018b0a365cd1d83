// Opening the settings with the fake shell, the introduction already seen.
import type { Page } from "@playwright/test";
import type { Shell } from "../../support/test";
import type { FakeShellOptions } from "../../support/fake-shell";

export const ONBOARDED = { "vantel.prefs.v2": JSON.stringify({ app: { onboarded: true } }) };

type OpenOptions = Partial<FakeShellOptions> & { inShell?: boolean };

/** Opens the page (introduction seen) and the settings on Sources through the sidebar's footer. */
export async function openSettings(page: Page, shell: Shell, options: OpenOptions = {}) {
  await shell.open({ ...options, storage: { ...ONBOARDED, ...(options.storage ?? {}) } });
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
}

/** Moves to a page through the page list. */
export async function go(page: Page, label: string | RegExp) {
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: label }).click();
}

export const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });
export const confirmDialog = (page: Page) => page.getByRole("alertdialog");
