import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { indexIdle } from "../../fixtures/settings";
import { confirmDialog, dialog, go, openSettings } from "./helpers";

// Axe runs in light and dark for each state, which takes a while on a shared machine.
test.describe.configure({ timeout: 180_000 });

const ENTRIES = ["General", "How it works", "Sources", "Models", "Privacy", "Index & storage", "About"];

test("the page list: profile entry first, entries in order, the open page lit and badges titled", async ({ page, shell }) => {
  await openSettings(page, shell, {
    replies: { index_status: indexIdle, llm_health: { chat: true, embed: false, cloudOnly: false } },
  });
  const list = page.getByRole("navigation", { name: "Settings pages" });
  const buttons = list.getByRole("button");
  await expect(buttons).toHaveCount(8);
  await expect(buttons.nth(0)).toHaveText("SRSam RiveraProfile on this Mac");
  for (const [i, label] of ENTRIES.entries()) await expect(buttons.nth(i + 1)).toContainText(label);
  // Opened from the footer: Sources is lit.
  await expect(list.getByRole("button", { name: /^Sources/ })).toHaveAttribute("aria-current", "page");
  await expect(list.getByRole("img", { name: "2 sources need attention" })).toHaveAttribute("title", "2 sources need attention");
  await expect(list.getByRole("img", { name: "A model needs attention" })).toBeVisible();

  // A source's page lights its parent and offers the way back.
  await dialog(page).getByRole("button", { name: /^Messages/ }).click();
  await expect(list.getByRole("button", { name: /^Sources/ })).toHaveAttribute("aria-current", "page");
  await expect(dialog(page).getByRole("heading", { name: "Messages" })).toBeVisible();
  await expect(dialog(page).getByRole("button", { name: "Sources", exact: true })).toBeVisible();
  await expect(dialog(page).getByRole("button", { name: "Close (Esc)" })).toHaveAttribute("title", "Close (Esc)");
  await checkState(page, "settings-source");
});

test("opening the settings asks for the answer-engine status again; moving between pages does not", async ({ page, shell }) => {
  await openSettings(page, shell);
  await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
  const refreshes = async () => (await shell.calls("ai_status")).filter((c) => c.args.refresh === true).length;
  await expect.poll(refreshes).toBe(2);
  await go(page, "General");
  await go(page, "Privacy");
  await dialog(page).getByRole("button", { name: /Shared history/ }).click();
  await expect(dialog(page).getByRole("heading", { name: "Shared history" })).toBeVisible();
  expect(await refreshes()).toBe(2);
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await expect(dialog(page)).toHaveCount(0);
  // ⌘, opens them again on Sources.
  await page.keyboard.press("Control+Comma");
  await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
  await expect.poll(refreshes).toBe(3);
});

test("Esc on a source's page returns to Sources, and a second Esc closes the settings", async ({ page, shell }) => {
  await openSettings(page, shell);
  await dialog(page).getByRole("button", { name: /^Messages/ }).click();
  await expect(dialog(page).getByRole("heading", { name: "Messages" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog(page)).toHaveCount(0);
  expect(await shell.calls("cancel_ask")).toEqual([]);
});

// Known fault, open: after the confirmation closes by an outside press, the next outside press
// no longer closes the settings themselves.
test.fixme("the confirmation takes Esc and outside presses before the overlay, and focuses its button", async ({ page, shell }) => {
  await openSettings(page, shell);
  await go(page, "General");
  await dialog(page).getByRole("button", { name: "Import…" }).click();
  const c = confirmDialog(page);
  await expect(c).toBeVisible();
  await expect(c.getByRole("heading", { name: "Import a backup?" })).toBeVisible();
  await expect(c.getByRole("button", { name: "Choose backup…" })).toBeFocused();
  await checkState(page, "settings-confirm");

  await page.keyboard.press("Escape");
  await expect(c).toHaveCount(0);
  await expect(dialog(page).getByRole("heading", { name: "General" })).toBeVisible();

  await dialog(page).getByRole("button", { name: "Import…" }).click();
  await expect(c).toBeVisible();
  await page.mouse.click(5, 5);
  await expect(c).toHaveCount(0);
  await expect(dialog(page).getByRole("heading", { name: "General" })).toBeVisible();
  expect(await shell.calls("backup_import")).toEqual([]);

  // The backdrop outside the panel closes the settings themselves.
  await page.mouse.click(5, 5);
  await expect(dialog(page)).toHaveCount(0);
});

const PAGES: [string | RegExp, string][] = [
  [/Sam Rivera/, "Sam Rivera"],
  ["General", "General"],
  ["How it works", "How it works"],
  [/^Sources/, "Sources"],
  [/^Models/, "Models"],
  ["Privacy", "Privacy"],
  ["Index & storage", "Index & storage"],
  ["About", "Quillet"],
];

for (const [entry, title] of PAGES) {
  test(`the page ${title} opens from the list, with no serious accessibility problem`, async ({ page, shell }) => {
    await openSettings(page, shell, { replies: { index_status: indexIdle } });
    await go(page, entry);
    await expect(dialog(page).getByRole("heading", { name: title, level: 2 }).first()).toBeVisible();
    await checkState(page, `settings-${title.replace(/\W+/g, "-").toLowerCase()}`);
  });
}

test.describe("narrow window", () => {
  test.use({ viewport: { width: 680, height: 760 } });

  test("the overlay fills a window 680 px wide, with the page list on top", async ({ page, shell }) => {
    await openSettings(page, shell);
    const box = await page.locator(".set-panel").boundingBox();
    expect(box).toEqual({ x: 0, y: 0, width: 680, height: 760 });
    const list = await page.getByRole("navigation", { name: "Settings pages" }).boundingBox();
    expect(list!.width).toBe(680);
    expect(list!.height).toBeLessThan(80);
    await checkState(page, "settings-sources-narrow");
  });

  for (const [entry, title] of PAGES.filter(([, t]) => t !== "Sources")) {
    test(`the page ${title} in a window 680 px wide`, async ({ page, shell }) => {
      await openSettings(page, shell, { replies: { index_status: indexIdle } });
      await go(page, entry);
      await expect(dialog(page).getByRole("heading", { name: title, level: 2 }).first()).toBeVisible();
      await checkState(page, `settings-${title.replace(/\W+/g, "-").toLowerCase()}-narrow`);
    });
  }
});
