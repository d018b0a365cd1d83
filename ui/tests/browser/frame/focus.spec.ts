// The keyboard alone: after a dialog, an overlay or a navigation the focus is on the new view's
// heading or first control, never on the page's body, and Tab goes on from there in order.
import type { Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import screens, { briefReply, FIXED_NOW } from "../../fixtures/screens";

/** What has the focus: "body", or the element's role-ish name. */
function focused(page: Page) {
  return page.evaluate(() => {
    const a = document.activeElement as HTMLElement | null;
    if (a === null || a === document.body || a === document.documentElement) return "body";
    const name = a.getAttribute("aria-label") ?? a.textContent ?? "";
    return `${a.tagName.toLowerCase()}${a.className ? "." + String(a.className).split(" ")[0] : ""}: ${name.trim().slice(0, 40)}`;
  });
}

async function pressUntil(page: Page, key: string, want: RegExp, most = 40) {
  for (let i = 0; i < most; i++) {
    if (want.test(await focused(page))) return;
    await page.keyboard.press(key);
  }
  throw new Error(`${key} never reached ${want}; the focus is on ${await focused(page)}`);
}

test("the introduction's end, a person opened from Today, People's search and the settings overlay keep the focus in the view", async ({ page, shell }) => {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  await shell.open({ firstStart: true, replies: { ...screens.replies, daily_brief: briefReply } });
  const intro = page.getByRole("dialog", { name: "How Quillet works" });
  await expect(intro.getByRole("button", { name: "Show me" })).toBeFocused();
  // Skipping the introduction with Esc.
  await page.keyboard.press("Escape");
  await expect(intro).toHaveCount(0);
  await expect.poll(() => focused(page)).toMatch(/^h1\.header-title: Today$/);

  // Today's link to a person, with Tab and Enter: the person page takes the focus on its heading.
  await pressUntil(page, "Tab", /^button\.sc-chip: .*Ana/);
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { level: 2, name: "Ana Lopez" })).toBeVisible();
  await expect.poll(() => focused(page)).toMatch(/^h1\.header-title: People$/);
  await page.keyboard.press("Tab");
  expect(await focused(page)).not.toBe("body");

  // People: from the search field Tab goes to the first row of the list.
  await pressUntil(page, "Shift+Tab", /^button\.view-item: People/, 60);
  await page.keyboard.press("Enter");
  await expect.poll(() => focused(page)).toMatch(/^h1\.header-title: People$/);
  await pressUntil(page, "Tab", /^input.*Find someone/);
  await page.keyboard.type("a");
  await expect(page.locator(".sc-person-row").first()).toBeVisible();
  await page.keyboard.press("Tab");
  await expect.poll(() => focused(page)).toMatch(/^button\.sc-person-row/);

  // The settings overlay, opened and closed from the keyboard.
  await page.keyboard.press("Control+,");
  await expect(page.getByRole("dialog", { name: "Settings" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("dialog", { name: "Settings" })).toHaveCount(0);
  // The dialog hands the focus back a task after it is gone: back on the row that opened it.
  await expect.poll(() => focused(page)).toMatch(/^button\.sc-person-row/);

  // A new conversation from the keyboard: the question field.
  await page.keyboard.press("Control+n");
  await expect.poll(() => focused(page)).toMatch(/^textarea\.composer-input/);
});
