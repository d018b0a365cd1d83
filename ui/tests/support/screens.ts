// Screenshots of each state in light and dark, saved under the build folder (not compared).
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "@playwright/test";
import { checkAxe } from "./axe";

export const SCREENS_DIR = process.env.UI_SCREENS_DIR ?? resolve(import.meta.dirname, "..", "..", "..", "build", "ui-screens");

export async function screenshot(page: Page, name: string) {
  mkdirSync(SCREENS_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENS_DIR, `${name}.png`) });
}

/** Checks a state with axe and saves its screenshot, in light and then dark appearance. */
export async function checkState(page: Page, name: string) {
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await checkAxe(page, `${name} (${scheme})`);
    await screenshot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
}
