import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { argsOf, firstPass, go, openAt, passDone, sample } from "./helpers";

const connected = { provider: "anthropic", label: "Claude · sonnet", model: "sonnet", models: ["sonnet"], keyHint: "sk-…abcd", claudeCodeInstalled: false };

test("plans without a cloud model: listed, no Refresh; done ones apart; live steps only on cards", async ({ page, shell }) => {
  await openAt(page, shell);
  await go(page, "Plans");
  await expect(page.getByRole("button", { name: /Lisbon trip/ })).toBeVisible();
  await expect(page.getByRole("button", { name: "Refresh" })).toHaveCount(0);
  const lisbon = page.getByRole("button", { name: /Lisbon trip/ });
  await expect(lisbon).toContainText("Tomorrow, 10:00 AM");
  await expect(lisbon).toContainText("2 still open");
  await expect(page.getByRole("button", { name: /Garden party/ })).not.toContainText("Send invitations");
  await expect(page.getByRole("heading", { name: "Done" })).toBeVisible();
  await expect(page.getByRole("button", { name: /Car service/ })).not.toContainText("still open");
  await checkState(page, "plans");

  // Enter on a card opens its plan.
  await page.getByRole("button", { name: /Garden party/ }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => argsOf(shell, "topic_detail")).toEqual([{ id: 3 }]);
});

test("Refresh with a cloud model; the explanation and Connect a model without one", async ({ page, shell }) => {
  await openAt(page, shell, { cloud_status: connected });
  await go(page, "Plans");
  const refresh = page.getByRole("button", { name: "Refresh" });
  await expect(refresh).toHaveAttribute("title", "Look for plans again in your recent conversations");
  const lists = (await shell.calls("topics_list")).length;
  await refresh.click();
  await expect(page.getByRole("button", { name: "Refreshing in the background…" })).toBeDisabled();
  expect(await shell.calls("refresh_topics")).toHaveLength(1);
  expect(await shell.calls("topics_list")).toHaveLength(lists);

  await shell.setReply("topics_list", []);
  await go(page, "Today");
  await go(page, "Plans");
  await expect(page.getByText("No plans found yet. Quillet looks twice a day, using only the sources you allowed in Privacy.")).toBeVisible();
  await shell.setReply("cloud_status", connected && { ...connected, provider: null });
  await go(page, "Today");
  await go(page, "Plans");
  await expect(page.getByText(/Plans are found by your connected AI model/)).toBeVisible();
  await checkState(page, "plans-empty");
  const ai = (await argsOf(shell, "ai_status")).filter((a) => a.refresh === true).length;
  await page.getByRole("button", { name: "Connect a model" }).click();
  await expect.poll(async () => (await argsOf(shell, "ai_status")).filter((a) => a.refresh === true).length).toBe(ai + 1);
});

test("plan page: gate, next step, asking the first group, excerpts out of the plan, Not a plan", async ({ page, shell }) => {
  await openAt(page, shell, { extraction_status: firstPass, draft_message: { text: "Which hotel?", draftedBy: "this Mac" } });
  await go(page, "Plans");
  await page.getByRole("button", { name: /Lisbon trip/ }).click();
  await expect(page.getByRole("heading", { name: "Lisbon trip", level: 2 })).toBeVisible();
  await expect(page.getByRole("heading", { name: "Promises" })).toHaveCount(0);
  await expect(page.locator(".sc-excerpt")).toHaveCount(8);
  await checkState(page, "plan-gate-closed");
  await page.getByRole("button", { name: "Show all 10" }).click();
  await expect(page.locator(".sc-excerpt")).toHaveCount(10);

  await shell.setReply("extraction_status", passDone);
  await page.clock.runFor(3000);
  await expect(page.getByRole("heading", { name: "Promises" })).toBeVisible();
  const promises = page.locator("section", { has: page.getByRole("heading", { name: "Promises" }) });
  await expect(promises.locator(".sc-meta > span:first-child")).toHaveText(["You promised", "Bo Ek promised"]);
  await checkState(page, "plan");

  const ask = page.getByRole("button", { name: "Ask Lisbon trip" }).first();
  await expect(ask).toHaveAttribute("title", "Write to Lisbon trip about this");
  await ask.click();
  await expect(page.getByRole("dialog", { name: "Message Lisbon trip" })).toBeVisible();
  await expect.poll(() => argsOf(shell, "draft_message")).toEqual([{ key: "group:lisbon trip", instruction: "Ask about: Which hotel?" }]);
  await page.keyboard.press("Escape");
  await page.locator("section", { has: page.getByRole("heading", { name: "Next" }) }).getByRole("button", { name: "Add to Calendar" }).click();
  const cal = page.getByRole("dialog", { name: "Add to Calendar" });
  await expect(cal.getByLabel("Title")).toHaveValue("Book hotel · Lisbon trip");
  await expect(cal.getByLabel("Date")).toHaveValue("2026-03-28");
  await expect(cal.getByLabel("Time")).toHaveValue("10:00");
  await expect(cal.getByLabel("Notes")).toHaveValue("Flights booked; the hotel is still open.");
  await page.keyboard.press("Escape");

  const fewer = { ...sample.topic, timeline: sample.topic.timeline.slice(1) };
  await shell.setReply("topic_detail", fewer);
  const before = (await shell.calls("topic_detail")).length;
  await page.locator(".sc-excerpt").first().getByRole("button", { name: "Not about this plan" }).click();
  await expect(page.locator(".sc-excerpt")).toHaveCount(9);
  expect(await argsOf(shell, "plan_feedback")).toEqual([{ id: 1, kind: "not_in_plan", path: "whatsapp://group/lisbon/0" }]);
  expect(await shell.calls("topic_detail")).toHaveLength(before + 1);

  await page.getByRole("button", { name: "Not a plan" }).click();
  await expect(page.getByRole("heading", { name: "Plans", level: 2 })).toBeVisible();
  expect((await argsOf(shell, "plan_feedback")).at(-1)).toEqual({ id: 1, kind: "not_plan", path: null });
});

test("asking about a plan lands in the chat; a plan with people but no group writes to its first person", async ({ page, shell }) => {
  await openAt(page, shell, { topic_detail: { ...sample.topic, topic: sample.topics[1] }, draft_message: { text: "When?", draftedBy: "this Mac" } });
  await go(page, "Plans");
  await page.getByRole("button", { name: /New sofa/ }).click();
  await page.getByRole("button", { name: "Ask Bo Ek" }).click();
  await expect.poll(() => argsOf(shell, "draft_message")).toEqual([{ key: "bo ek", instruction: "Ask about: Delivery date" }]);
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Ask", exact: true }).click();
  // Handed to the chat screen and asked there as a new conversation.
  await expect.poll(async () => (await argsOf(shell, "ask")).map((a) => a.question)).toEqual(["Summarise everything about: New sofa"]);
});

test("a plan that is gone", async ({ page, shell }) => {
  await openAt(page, shell, { topic_detail: null });
  await go(page, "Plans");
  await page.getByRole("button", { name: /Lisbon trip/ }).click();
  await expect(page.getByText("This plan isn't there anymore; plans are refreshed twice a day.")).toBeVisible();
});
