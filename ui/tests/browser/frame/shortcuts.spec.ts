import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { onboarded, storage, storedConversation } from "./helpers";

for (const mod of ["Meta", "Control"] as const) {
  test(`shortcuts with ${mod}: new conversation, settings, sidebar`, async ({ page, shell }) => {
    await shell.open({ storage: storage([storedConversation("a", "Lisbon trip", Date.now())], onboarded) });
    await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();

    await page.keyboard.press(`${mod}+n`);
    await expect(page.getByRole("heading", { name: "New conversation", level: 1 })).toBeVisible();

    // ⌘, opens the settings (which refreshes the engine status) and closes them again.
    const before = (await shell.calls("ai_status")).filter((c) => c.args.refresh === true).length;
    await page.keyboard.press(`${mod}+Comma`);
    await expect.poll(async () => (await shell.calls("ai_status")).filter((c) => c.args.refresh === true).length).toBe(before + 1);
    await page.keyboard.press(`${mod}+Comma`);
    await page.keyboard.press(`${mod}+Comma`);
    await expect.poll(async () => (await shell.calls("ai_status")).filter((c) => c.args.refresh === true).length).toBe(before + 2);
    // Closed again, so the sidebar's button is not under the settings' modal layer.
    await page.keyboard.press(`${mod}+Comma`);
    await expect(page.getByRole("dialog")).toHaveCount(0);

    await page.keyboard.press(`${mod}+Backslash`);
    await expect(page.getByRole("navigation", { name: "Sidebar" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Show sidebar (⌘\\)" })).toBeVisible();
    await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("vantel.prefs.v2")!).app.sidebar)).toBe(false);
    await page.keyboard.press(`${mod}+Backslash`);
    await expect(page.getByRole("navigation", { name: "Sidebar" })).toBeVisible();
  });
}

test("the sidebar's own buttons hide and show it, and the preference mirror waits 300 ms after the last change", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([], onboarded) });
  await expect.poll(async () => (await shell.calls("prefs_set")).length).toBe(1);
  // From here the page's time moves only when the test moves it.
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  await page.getByRole("button", { name: "Show sidebar (⌘\\)" }).click();
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  await page.clock.runFor(299);
  expect(await shell.calls("prefs_set")).toHaveLength(1);
  await page.clock.runFor(2);
  await expect.poll(async () => (await shell.calls("prefs_set")).length).toBe(2);
  expect(((await shell.calls("prefs_set"))[1]!.args.prefs as { app: { sidebar: boolean } }).app.sidebar).toBe(false);
});

test("a preference change not yet mirrored goes to the back end at once when the page is hidden or unloads", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([], onboarded) });
  await expect.poll(async () => (await shell.calls("prefs_set")).length).toBe(1);
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  const sidebarSent = async () =>
    (await shell.calls("prefs_set")).map((c) => (c.args.prefs as { app: { sidebar: boolean } }).app.sidebar);
  for (const leave of ["pagehide", "beforeunload", "visibilitychange"]) {
    const before = (await sidebarSent()).length;
    await page.getByRole("button", { name: /^(Hide sidebar|Show sidebar)/ }).first().click();
    await page.clock.runFor(100);
    expect(await sidebarSent()).toHaveLength(before);
    await page.evaluate((name) => {
      if (name === "visibilitychange") {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event(name));
        Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
      } else {
        window.dispatchEvent(new Event(name));
      }
    }, leave);
    await expect.poll(async () => (await sidebarSent()).length, leave).toBe(before + 1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vantel.prefs.v2")!).app.sidebar as boolean);
    expect((await sidebarSent()).at(-1), leave).toBe(stored);
    // Sent once: the timer it replaced sends nothing more.
    await page.clock.runFor(1000);
    expect(await sidebarSent()).toHaveLength(before + 1);
  }
  // Nothing pending: leaving sends nothing.
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await page.clock.runFor(1000);
  expect(await sidebarSent()).toHaveLength(4);
});

test("narrow window: the sidebar lies over the main area above a scrim that hides it", async ({ page, shell }) => {
  await page.setViewportSize({ width: 700, height: 700 });
  await shell.open({ storage: storage([storedConversation("a", "Lisbon trip", Date.now())], onboarded) });
  const sidebar = page.getByRole("navigation", { name: "Sidebar" });
  await expect(sidebar).toBeVisible();
  await expect(sidebar).toHaveCSS("position", "absolute");
  await expect(sidebar).toHaveCSS("width", "280px");
  await expect(page.getByTestId("scrim")).toBeVisible();
  await checkState(page, "frame-narrow");
  await page.getByTestId("scrim").click({ position: { x: 600, y: 300 } });
  await expect(sidebar).toHaveCount(0);

  // Choosing a conversation in a narrow window hides the sidebar.
  await page.getByRole("button", { name: "Show sidebar (⌘\\)" }).click();
  await page.getByRole("button", { name: "Lisbon trip" }).click();
  await expect(sidebar).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "Lisbon trip", level: 1 })).toBeVisible();
});

test("narrow window: choosing a view, a new conversation or Settings in the overlaid sidebar takes it away", async ({ page, shell }) => {
  await page.setViewportSize({ width: 700, height: 700 });
  await shell.open({ storage: storage([storedConversation("a", "Lisbon trip", Date.now())], onboarded) });
  const sidebar = page.getByRole("navigation", { name: "Sidebar" });
  const show = page.locator("header.header").getByRole("button", { name: "Show sidebar (⌘\\)" });
  await expect(sidebar).toBeVisible();
  for (const view of ["Calendar", "People", "Plans", "Promises", "Today"]) {
    await sidebar.getByRole("button", { name: new RegExp(`^${view}`) }).click();
    await expect(sidebar).toHaveCount(0);
    await expect(page.getByTestId("scrim")).toHaveCount(0);
    await expect(page.getByRole("heading", { name: view, level: 1 })).toBeVisible();
    await show.click();
  }
  await sidebar.getByRole("button", { name: /^New conversation/ }).click();
  await expect(sidebar).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "New conversation", level: 1 })).toBeVisible();
  await show.click();
  await sidebar.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("dialog", { name: "Settings" })).toHaveCount(0);
  await expect(sidebar).toHaveCount(0);
  // A wide window keeps its sidebar beside the screen whatever is chosen.
  await page.setViewportSize({ width: 1100, height: 760 });
  await show.click();
  await sidebar.getByRole("button", { name: /^Calendar/ }).click();
  await expect(sidebar).toBeVisible();
});
