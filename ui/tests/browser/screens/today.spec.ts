import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { argsOf, firstPass, openAt, passDone, sample } from "./helpers";

test("Today before and after the first pass: summary, promise parts, going quiet, plan steps", async ({ page, shell }) => {
  await openAt(page, shell, { extraction_status: firstPass });
  await expect(page.getByRole("heading", { name: "Good morning, Sam" })).toBeVisible();
  await expect(page.getByText("Friday, March 27")).toBeVisible();
  await expect(page.locator(".sc-summary")).toHaveText("2 events today · 2 waiting on your reply");
  await expect(page.getByRole("heading", { name: "Promises due" })).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "Recent decisions" })).toHaveCount(0);
  await expect(page.getByText("You usually talk every day · it's been 12 days")).toBeVisible();
  await expect(page.getByText("You usually talk every 3 days · it's been 21 days")).toBeVisible();
  const steps = page.locator(".sc-step-row");
  await expect(steps).toHaveCount(2);
  await expect(steps.nth(0)).toContainText("Tomorrow, 10:00 AM");
  await expect(steps.nth(0)).toContainText("Book hotel");
  await expect(steps.nth(1)).toContainText("Mon, Mar 30");
  await expect(page.getByText("Last: “Did you get the flights?” · Today 9:00 AM")).toBeVisible();
  await checkState(page, "today-gate-closed");

  await shell.setReply("extraction_status", passDone);
  await page.clock.runFor(3000);
  await expect(page.locator(".sc-summary")).toHaveText(
    "2 events today · 3 promises due · 2 waiting on your reply · 6 of 10 promises kept this month",
  );
  const due = page.locator("section", { has: page.getByRole("heading", { name: "Promises due" }) });
  await expect(due.locator(".sc-meta > span:first-child")).toHaveText(["You promised", "Bo Ek promised", "They promised"]);
  await expect(page.getByRole("heading", { name: "Recent decisions" })).toBeVisible();
  await expect(page.getByRole("button", { name: "· Ana Lopez" })).toBeVisible();
  await checkState(page, "today");
  expect(await shell.calls("topics_list")).toHaveLength(1);
});

test("the brief every 60 s, dismissing a person, the dialogs and asking about today", async ({ page, shell }) => {
  await openAt(page, shell, { extraction_status: passDone });
  await expect(page.getByText("Dana Whit")).toBeVisible();
  const n = (await shell.calls("daily_brief")).length;
  await page.clock.runFor(60_000);
  await expect.poll(async () => (await shell.calls("daily_brief")).length).toBe(n + 1);

  await shell.setReply("daily_brief", { ...sample.brief, goingQuiet: sample.brief.goingQuiet.slice(1) });
  await page.getByRole("listitem").filter({ hasText: "Dana Whit" }).getByRole("button", { name: "Not someone you keep in touch with: don't show them here again" }).click();
  await expect(page.getByText("Dana Whit")).toHaveCount(0);
  expect(await argsOf(shell, "dismiss_drift")).toEqual([{ key: "dana" }]);

  await page.getByRole("listitem").filter({ hasText: "Eli" }).getByRole("button", { name: "Check in" }).click();
  await expect(page.getByRole("dialog", { name: "Message Eli" })).toBeVisible();
  await page.keyboard.press("Escape");
  await page.locator(".sc-step-row").first().getByRole("button", { name: "Add to Calendar" }).click();
  await expect(page.getByRole("dialog", { name: "Add to Calendar" })).toBeVisible();
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: /Book hotel/ }).click();
  await expect.poll(() => argsOf(shell, "topic_detail")).toEqual([{ id: 1 }]);
  await page.getByRole("button", { name: "← Plans" }).click();
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^Today/ }).click();
  const left = (await shell.calls("daily_brief")).length;
  await page.getByRole("button", { name: "Ask about today" }).click();
  // Handed to the chat screen and asked there as a new conversation.
  await expect.poll(async () => (await argsOf(shell, "ask")).map((a) => a.question)).toEqual(["What should I know about today?"]);
  await page.clock.runFor(61_000);
  expect((await shell.calls("daily_brief")).length).toBe(left);
});
