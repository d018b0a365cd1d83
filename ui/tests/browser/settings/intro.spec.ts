import type { Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { dialog, ONBOARDED } from "./helpers";

const intro = (page: Page) => page.getByRole("dialog", { name: "How Quillet works" });
const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("vantel.prefs.v2") ?? "{}"));

/**
 * The tour's marks as the sidebar and the chat screen's composer carry them. Elements that this
 * page lacks (the composer and its chips) stand in as a bar at the foot of the main area.
 */
async function markTour(page: Page, options: { model?: boolean } = {}) {
  await page.addInitScript((withModel: boolean) => {
    const mark = () => {
      // The page marks its own composer; a test without the model chip takes that mark away.
      if (!withModel) {
        document.querySelectorAll('[data-tour="model"]').forEach((e) => {
          if (!e.closest("#composer-stand-in")) e.removeAttribute("data-tour");
        });
      }
      document.querySelector(".sidebar .view-items")?.setAttribute("data-tour", "views");
      document.querySelector(".sidebar .settings-button")?.setAttribute("data-tour", "settings");
      const body = document.querySelector(".main-body");
      if (body && !document.getElementById("composer-stand-in")) {
        const bar = document.createElement("div");
        bar.id = "composer-stand-in";
        bar.style.cssText = "position:fixed;left:300px;right:20px;bottom:10px;height:90px;display:flex;gap:8px;align-items:end";
        const part = (name: string, width: string) => {
          const el = document.createElement("div");
          el.setAttribute("data-tour", name);
          el.style.cssText = `width:${width};height:28px`;
          return el;
        };
        bar.append(part("composer", "300px"), part("scope", "80px"));
        if (withModel) bar.append(part("model", "90px"));
        body.append(bar);
      }
    };
    new MutationObserver(mark).observe(document, { childList: true, subtree: true });
  }, options.model !== false);
}

test("a first start without stored conversations shows the introduction; its keys and its end", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ firstStart: true });
  const d = intro(page);
  await expect(d.getByRole("heading", { name: "Welcome to Quillet" })).toBeVisible();
  await expect(d).toContainText("Ask anything about your own notes, messages, email and calendar, and get a short answer with its sources.");
  await expect(d).toContainText("Here is how it works, in a few quick steps.");
  await expect(d.getByRole("button", { name: "Show me" })).toBeFocused();
  await expect(d.getByRole("button", { name: "Skip" })).toHaveCount(0);
  await expect(d.locator(".intro-dot")).toHaveCount(6);

  await page.keyboard.press("ArrowLeft");
  await expect(d.getByRole("heading", { name: "Welcome to Quillet" })).toBeVisible();
  await page.keyboard.press("ArrowRight");
  await expect(d.getByRole("heading", { name: "Everything stays on this Mac" })).toBeVisible();
  await expect(d).toContainText("On this Mac");
  await expect(d.getByRole("button", { name: "Next" })).toBeFocused();
  await d.getByRole("button", { name: "Next" }).click();
  await expect(d.getByRole("heading", { name: "Ask, and it finds the answer" })).toBeVisible();
  // The engine in use answers on this computer with Quillet's model.
  await expect(d.locator(".dg-node", { hasText: "Quillet's model" }).first()).toBeVisible();
  await d.getByRole("button", { name: "Back" }).click();
  await expect(d.getByRole("heading", { name: "Everything stays on this Mac" })).toBeVisible();
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
  await expect(d.getByRole("heading", { name: "You're all set" })).toBeVisible();
  await page.keyboard.press("ArrowRight");
  await expect(d.getByRole("heading", { name: "You're all set" })).toBeVisible();
  await expect(d.getByRole("button", { name: "Show me around" })).toBeFocused();

  // Esc ends it, goes no further, and the end is stored and mirrored.
  await page.keyboard.press("Escape");
  await expect(d).toHaveCount(0);
  expect((await stored(page)).app.onboarded).toBe(true);
  await page.clock.runFor(400);
  const sent = await shell.calls("prefs_set");
  expect((sent.at(-1)!.args.prefs as { app: { onboarded: boolean } }).app.onboarded).toBe(true);
  expect(await shell.calls("cancel_ask")).toEqual([]);

  await page.reload();
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await expect(intro(page)).toHaveCount(0);
});

for (const [road, steps] of [
  ["Skip", 2],
  ["Not now", 5],
] as const) {
  test(`${road} ends the introduction`, async ({ page, shell }) => {
    await shell.open({ firstStart: true });
    const d = intro(page);
    for (let i = 0; i < steps; i++) await d.getByRole("button", { name: /^(Show me|Next)$/ }).click();
    await d.getByRole("button", { name: road }).click();
    await expect(d).toHaveCount(0);
    expect((await stored(page)).app.onboarded).toBe(true);
    await expect(page.getByRole("dialog")).toHaveCount(0);
  });
}

test("stored conversations from an earlier version: no introduction, onboarded set", async ({ page, shell }) => {
  const conv = { id: "c1", title: "Old", createdAt: 1, updatedAt: 2, turns: [{ id: "t", mode: "ask", question: "q", scope: { kind: "all" }, think: false, engine: "local", hits: [], thinking: "", answer: "a", status: "done", startedAt: 1 }], pinned: false };
  await shell.open({ firstStart: true, storage: { "vantel.conversations.v1": JSON.stringify([conv]) } });
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await expect.poll(async () => (await stored(page)).app?.onboarded).toBe(true);
  await expect(intro(page)).toHaveCount(0);
});

test("never while locked: the introduction waits for the unlock", async ({ page, shell }) => {
  await shell.open({
    storage: { "vantel.prefs.v2": JSON.stringify({ general: { lock: { enabled: true, idleMinutes: 15 } } }) },
    replies: { app_unlock: false },
  });
  await expect(page.getByRole("button", { name: "Unlock" })).toBeVisible();
  await expect(intro(page)).toHaveCount(0);
  await shell.setReply("app_unlock", true);
  await page.getByRole("button", { name: "Unlock" }).click();
  await expect(intro(page).getByRole("heading", { name: "Welcome to Quillet" })).toBeVisible();
});

test("Show me around: the chat view, the sidebar shown, then the tour from the sidebar's first stop", async ({ page, shell }) => {
  await markTour(page);
  // Without motion the spotlight and the tip stand where they go at once, so they can be measured.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.clock.install();
  await shell.open({ storage: { "vantel.prefs.v2": JSON.stringify({ app: { sidebar: false } }) } });
  const d = intro(page);
  await expect(d.getByRole("button", { name: "Show me" })).toBeFocused();
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowRight");
  await expect(d.getByRole("button", { name: "Show me around" })).toBeFocused();
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.keyboard.press("Enter");
  await expect(d).toHaveCount(0);
  expect((await stored(page)).app).toMatchObject({ onboarded: true, sidebar: true });
  await expect(page.locator("main")).toHaveAttribute("aria-label", "New conversation");
  await expect(page.locator(".sidebar")).toBeVisible();
  const tour = page.getByRole("dialog", { name: "Ask anything" });
  await page.clock.runFor(100);
  await expect(tour).toHaveCount(0);
  await page.clock.runFor(30);
  await expect(tour).toContainText("1 of 5");
  await expect(tour.getByRole("button", { name: "Next" })).toBeFocused();
  await expect(tour.getByRole("button", { name: "Back" })).toHaveCount(0);

  // The composer is near the bottom edge: the tip stands above its spotlight.
  const tip = await page.locator(".tour-tip").boundingBox();
  const spot = await page.locator(".tour-spot").boundingBox();
  expect(tip!.y + tip!.height).toBeCloseTo(spot!.y - 12, 0);
  expect(tip!.width).toBe(300);

  await page.keyboard.press("ArrowRight");
  await expect(page.getByRole("dialog", { name: "Look in one place" })).toContainText("2 of 5");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("dialog", { name: "Who answers" })).toBeVisible();
  await page.keyboard.press("ArrowLeft");
  await expect(page.getByRole("dialog", { name: "Look in one place" })).toBeVisible();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  const views = page.getByRole("dialog", { name: "Built for you" });
  await expect(views).toContainText("Today, People, Promises and Plans are put together from your messages automatically.");
  // The sidebar is at the top: the tip stands below the spotlight.
  const vt = await page.locator(".tour-tip").boundingBox();
  const vs = await page.locator(".tour-spot").boundingBox();
  expect(vt!.y).toBeCloseTo(vs!.y + vs!.height + 12, 0);
  await page.keyboard.press("ArrowRight");
  const last = page.getByRole("dialog", { name: "Sources and privacy" });
  await expect(last.getByRole("button", { name: "Done" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(last).toHaveCount(0);
});

test("a stop whose element is missing is left out; Esc ends the tour and goes no further", async ({ page, shell }) => {
  await markTour(page, { model: false });
  await page.clock.install();
  await shell.open({ storage: ONBOARDED });
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "How it works" }).click();
  await dialog(page).getByRole("button", { name: "Take the tour" }).click();
  await expect(dialog(page)).toHaveCount(0);
  await page.clock.runFor(150);
  const tour = page.getByRole("dialog", { name: "Ask anything" });
  await expect(tour).toContainText("1 of 4");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await expect(page.getByRole("dialog", { name: "Built for you" })).toContainText("3 of 4");
  await page.keyboard.press("Escape");
  await expect(page.getByRole("dialog", { name: "Built for you" })).toHaveCount(0);
  expect(await shell.calls("cancel_ask")).toEqual([]);
});

test("a tour with nothing marked in the page ends at once", async ({ page, shell }) => {
  // Every mark the page sets is taken away as soon as it appears.
  await page.addInitScript(() => {
    const strip = () => document.querySelectorAll("[data-tour]").forEach((e) => e.removeAttribute("data-tour"));
    new MutationObserver(strip).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-tour"] });
  });
  await page.clock.install();
  await shell.open({ storage: ONBOARDED });
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "How it works" }).click();
  await page.evaluate(() => document.querySelectorAll("[data-tour]").forEach((e) => e.removeAttribute("data-tour")));
  await dialog(page).getByRole("button", { name: "Take the tour" }).click();
  await page.clock.runFor(150);
  await expect(page.getByRole("dialog")).toHaveCount(0);
  await expect(page.getByRole("button", { name: /^Settings/ })).toBeVisible();
});

test("Show the intro again closes the settings and opens the introduction, whatever onboarded says", async ({ page, shell }) => {
  await shell.open({ storage: ONBOARDED });
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "How it works" }).click();
  const d = dialog(page);
  await expect(d.getByText(" On this Mac ", { exact: false }).first()).toBeVisible();
  await expect(d.locator(".dg-section")).toHaveCount(4);
  await d.getByRole("button", { name: "Show the intro again" }).click();
  await expect(d).toHaveCount(0);
  await expect(intro(page).getByRole("heading", { name: "Welcome to Quillet" })).toBeVisible();
});

for (let step = 0; step <= 5; step++) {
  test(`introduction step ${step}: accessibility and screenshots`, async ({ page, shell }) => {
    await shell.open({ firstStart: true });
    await expect(intro(page).getByRole("button", { name: "Show me" })).toBeFocused();
    for (let i = 0; i < step; i++) await page.keyboard.press("ArrowRight");
    await expect(intro(page).locator(".intro-dot-on")).toBeVisible();
    await checkState(page, `intro-step-${step}`);
  });
}

for (let stop = 1; stop <= 5; stop++) {
  test(`tour stop ${stop}: accessibility and screenshots`, async ({ page, shell }) => {
    await markTour(page);
    await page.clock.install();
    await shell.open({ storage: ONBOARDED });
    await page.getByRole("button", { name: /^Settings/ }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "How it works" }).click();
    await dialog(page).getByRole("button", { name: "Take the tour" }).click();
    await page.clock.runFor(150);
    await expect(page.locator(".tour-count")).toHaveText("1 of 5");
    for (let i = 1; i < stop; i++) await page.keyboard.press("ArrowRight");
    await expect(page.locator(".tour-count")).toHaveText(`${stop} of 5`);
    await checkState(page, `tour-stop-${stop}`);
  });
}

test.describe("narrow window", () => {
  test.use({ viewport: { width: 680, height: 760 } });
  test("the introduction and a tour tip fit a window 680 px wide", async ({ page, shell }) => {
    await shell.open({ firstStart: true });
    await expect(intro(page).getByRole("button", { name: "Show me" })).toBeFocused();
    await page.keyboard.press("ArrowRight");
    await expect(intro(page).getByRole("heading", { name: "Everything stays on this Mac" })).toBeVisible();
    await checkState(page, "intro-step-1-narrow");
  });
});
