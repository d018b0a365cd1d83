import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { indexIdle } from "../../fixtures/settings";
import { confirmDialog, dialog, go, openSettings } from "./helpers";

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

test("the confirmation takes Esc and outside presses before the overlay, and focuses its button", async ({ page, shell }) => {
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

// Each press follows the previous one at once, as a quick hand does: the confirmation closes
// first and the settings next, every time, and the focus goes back to what opened each.
type Dismiss = "esc" | "outside";
const SEQUENCES: { name: string; steps: ("ask" | Dismiss)[] }[] = [
  { name: "an outside press, then Esc", steps: ["ask", "outside", "esc"] },
  { name: "Esc, then an outside press", steps: ["ask", "esc", "outside"] },
  { name: "two confirmations in a row, each closed by an outside press", steps: ["ask", "outside", "ask", "outside", "outside"] },
  { name: "two confirmations in a row, each closed by Esc", steps: ["ask", "esc", "ask", "esc", "esc"] },
  { name: "two confirmations in a row, closed one way and then the other", steps: ["ask", "esc", "ask", "outside", "esc"] },
];

for (const { name, steps } of SEQUENCES) {
  test(`dismissing in turn: ${name}`, async ({ page, shell }) => {
    await openSettings(page, shell);
    await go(page, "General");
    const importButton = dialog(page).getByRole("button", { name: "Import…" });
    const c = confirmDialog(page);
    for (const [i, step] of steps.entries()) {
      const asking = (await c.count()) > 0;
      if (step === "ask") {
        await importButton.click();
        await expect(c.getByRole("button", { name: "Choose backup…" }), `step ${i}`).toBeFocused();
        continue;
      }
      if (step === "esc") await page.keyboard.press("Escape");
      else await page.mouse.click(5, 5);
      if (asking) {
        await expect(c, `step ${i}: the confirmation closes`).toHaveCount(0);
        await expect(dialog(page).getByRole("heading", { name: "General" }), `step ${i}: the page stays`).toBeVisible();
        await expect(importButton, `step ${i}: the focus goes back`).toBeFocused();
      } else {
        await expect(dialog(page), `step ${i}: the settings close`).toHaveCount(0);
        await expect(page.getByRole("button", { name: /^Settings/ }), `step ${i}: the focus goes back`).toBeFocused();
      }
    }
    expect(await shell.calls("backup_import")).toEqual([]);
    expect(await shell.fileDialogs()).toEqual([]);
    expect(await shell.calls("cancel_ask")).toEqual([]);
  });
}

test("on a source's page, Esc in its confirmation cancels only the confirmation, then leads back to Sources", async ({ page, shell }) => {
  await openSettings(page, shell, { replies: { index_status: indexIdle } });
  await dialog(page).getByRole("button", { name: /^Messages/ }).click();
  await expect(dialog(page).getByRole("heading", { name: "Messages" })).toBeVisible();
  await dialog(page).getByRole("switch", { name: "Sync Messages" }).click();
  await expect(confirmDialog(page)).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(confirmDialog(page)).toHaveCount(0);
  await expect(dialog(page).getByRole("heading", { name: "Messages" })).toBeVisible();
  expect(await shell.calls("set_source_enabled")).toEqual([]);
  await page.keyboard.press("Escape");
  await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(dialog(page)).toHaveCount(0);
});

test("each page is built afresh whenever it opens: its fetches run again and nothing typed is kept", async ({ page, shell }) => {
  const FETCHES: [string | RegExp, string][] = [
    ["General", "login_item_status"],
    ["General", "app_lock_available"],
    [/^Models/, "chat_model_status"],
    ["Privacy", "sharing_rules"],
    ["About", "promise_quality"],
  ];
  await openSettings(page, shell);
  const visitAll = async () => {
    for (const [entry] of FETCHES) await go(page, entry);
  };
  const all = async () => Promise.all(FETCHES.map(async ([, cmd]) => (await shell.calls(cmd)).length));
  // What the frame asked for as it started is not the pages'.
  const atStart = await all();
  const counts = async () => (await all()).map((n, i) => n - atStart[i]!);
  await visitAll();
  await expect.poll(counts).toEqual([1, 1, 1, 1, 1]);
  await visitAll();
  await expect.poll(counts).toEqual([2, 2, 2, 2, 2]);
  // Closed and opened again: the same.
  await page.keyboard.press("Escape");
  await expect(dialog(page)).toHaveCount(0);
  await page.keyboard.press("Control+Comma");
  await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
  await visitAll();
  await expect.poll(counts).toEqual([3, 3, 3, 3, 3]);

  await go(page, /Sam Rivera/);
  await dialog(page).getByLabel("Add an email address").fill("half-typed@");
  await go(page, "General");
  await go(page, /Sam Rivera/);
  await expect(dialog(page).getByLabel("Add an email address")).toHaveValue("");
  expect(await shell.calls("profile_set")).toEqual([]);
});

test("an idle relock closes the settings under the lock screen, which keeps the focus; unlocking brings back the same page", async ({
  page,
  shell,
}) => {
  await page.clock.install();
  await openSettings(page, shell, {
    storage: { "vantel.prefs.v2": JSON.stringify({ app: { onboarded: true }, general: { lock: { enabled: true, idleMinutes: 5 } } }) },
  });
  await go(page, "General");
  await expect(dialog(page).getByRole("heading", { name: "General" })).toBeVisible();
  await shell.setReply("app_unlock", false);
  await page.clock.runFor(6 * 60_000);
  const lock = page.getByRole("dialog", { name: "Welcome back, Sam" });
  await expect(lock).toBeVisible();
  await expect(dialog(page)).toHaveCount(0);
  const unlock = lock.getByRole("button", { name: "Unlock" });
  await expect(unlock).toBeFocused();
  // Esc under the lock screen reaches nothing of the settings.
  await page.keyboard.press("Escape");
  await shell.setReply("app_unlock", true);
  await unlock.click();
  await expect(lock).toHaveCount(0);
  await expect(dialog(page).getByRole("heading", { name: "General" })).toBeVisible();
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

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} each page opens at its top, whatever the scroll of the page before`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await openSettings(page, shell, { replies: { index_status: indexIdle } });
    const scroller = dialog(page).locator(".set-page");
    const scrollDown = async () => {
      await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      expect(await scroller.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    };
    await expect(dialog(page).getByRole("heading", { name: "Sources" })).toBeVisible();
    await scrollDown();
    await go(page, "General");
    await expect(dialog(page).getByRole("group", { name: "Theme" })).toBeInViewport();
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(0);
    await scrollDown();
    await go(page, "How it works");
    await expect(dialog(page).getByRole("heading", { name: "How it works" })).toBeInViewport();
    // And a source's page, opened from a scrolled list of sources.
    await go(page, "Sources");
    await scrollDown();
    await dialog(page).getByRole("button", { name: /^Messages/ }).click();
    await expect(dialog(page).getByRole("heading", { name: "Messages" })).toBeInViewport();
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(0);
    await go(page, "General");
    await checkState(page, `settings-general-${size.width}`);
  });
}
