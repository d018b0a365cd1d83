import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { storage } from "./helpers";

const lockOn = (idleMinutes = 15) => ({ app: { onboarded: true }, general: { lock: { enabled: true, idleMinutes } } });

test("the lock screen asks once by itself; false stays locked quietly, a failure shows its text, true unlocks", async ({ page, shell }) => {
  await shell.open({ storage: storage([], lockOn()), hold: ["app_unlock"] });
  const dialog = page.getByRole("dialog", { name: "Welcome back, Sam" });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByText("Unlock with Touch ID or your Mac password.")).toBeVisible();
  await expect(dialog.getByText("SR")).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Waiting…" })).toBeDisabled();
  await expect.poll(() => shell.heldCount("app_unlock")).toBe(1);
  expect((await shell.calls("app_unlock"))[0]!.args).toEqual({ reason: "unlock your notes and messages" });
  // The rest of the window is inert while locked.
  await expect(page.locator(".frame")).toHaveAttribute("inert", "");

  await shell.release("app_unlock", 0, false);
  const unlock = dialog.getByRole("button", { name: "Unlock" });
  await expect(unlock).toBeEnabled();
  await expect(dialog.getByRole("alert")).toHaveCount(0);
  await checkState(page, "frame-lock");

  await shell.unholdAndFail("app_unlock", "Error: Touch ID is not available");
  await unlock.click();
  await expect(dialog.getByRole("alert")).toHaveText("Error: Touch ID is not available");

  await shell.setReply("app_unlock", true);
  await unlock.press("Enter");
  await expect(dialog).toHaveCount(0);
  await expect(page.locator(".frame")).not.toHaveAttribute("inert", "");
});

test("without a name the lock screen says Quillet is locked", async ({ page, shell }) => {
  await shell.open({
    storage: storage([], lockOn()),
    hold: ["app_unlock"],
    replies: { profile_get: { profile: { id: "p", name: "", emails: [], createdAt: 1 }, prefs: null } },
  });
  await expect(page.getByRole("dialog", { name: "Quillet is locked" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "Quillet is locked" })).toBeVisible();
});

test("preferences the back end holds can turn the lock on once they settle", async ({ page, shell }) => {
  await shell.open({
    storage: storage([], { app: { onboarded: true } }),
    hold: ["app_unlock"],
    replies: { profile_get: { profile: { id: "p", name: "Sam", emails: [], createdAt: 1 }, prefs: lockOn() } },
  });
  await expect(page.getByRole("dialog", { name: "Welcome back, Sam" })).toBeVisible();
});

test("idle relock: 15 minutes alone locks at the next 30-second check, not before", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([], lockOn(15)) });
  // Unlocked by the first, automatic request.
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await expect(page.getByRole("dialog")).toHaveCount(0);
  // The next request waits, so the lock screen stays to be seen.
  await shell.hold("app_unlock");
  await page.mouse.move(10, 10);
  await page.clock.runFor(14 * 60_000 + 50_000);
  await expect(page.getByRole("dialog")).toHaveCount(0);
  // Activity restarts the wait.
  await page.keyboard.press("Shift");
  await page.clock.runFor(14 * 60_000 + 50_000);
  await expect(page.getByRole("dialog")).toHaveCount(0);
  await page.clock.runFor(40_000);
  await expect(page.getByRole("dialog", { name: "Welcome back, Sam" })).toBeVisible();
  expect(await shell.calls("app_unlock")).toHaveLength(2);
});

test("with 0 minutes the window locks only at start", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([], lockOn(0)) });
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await page.clock.runFor(3 * 60 * 60_000);
  await expect(page.getByRole("dialog")).toHaveCount(0);
});
