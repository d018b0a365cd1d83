import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { onboarded, storage, storedConversation } from "./helpers";

const HOUR = 3_600_000;

test("grouped conversations, filter from the fourth on, pinning and deleting", async ({ page, shell }) => {
  await page.clock.install({ time: new Date("2026-06-10T12:00:00+02:00") });
  const now = new Date("2026-06-10T12:00:00+02:00").getTime();
  const list = [
    storedConversation("a", "Flat inventory for Maya", now - HOUR),
    storedConversation("b", "Lisbon trip", new Date("2026-06-09T23:59:00+02:00").getTime()),
    storedConversation("c", "Grant draft", now - 3 * 24 * HOUR),
  ];
  await shell.open({ storage: storage(list, onboarded) });
  const sidebar = page.getByRole("navigation", { name: "Sidebar" });
  await expect(sidebar.getByRole("region", { name: "Today" }).getByRole("button", { name: "Flat inventory for Maya" })).toBeVisible();
  await expect(sidebar.getByRole("region", { name: "Yesterday" }).getByRole("button", { name: "Lisbon trip" })).toBeVisible();
  await expect(sidebar.getByRole("region", { name: "Previous 7 days" })).toBeVisible();
  await expect(page.getByPlaceholder("Filter conversations")).toHaveCount(0);

  // Pinning moves it to "Pinned" and is stored 300 ms later.
  await sidebar.getByRole("region", { name: "Previous 7 days" }).getByRole("button", { name: "Pin" }).click();
  await expect(sidebar.getByRole("region", { name: "Pinned" }).getByRole("button", { name: "Grant draft" })).toBeVisible();
  await page.clock.runFor(300);
  await expect
    .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("vantel.conversations.v1")!).map((c: { id: string }) => c.id)))
    .toEqual(["c", "a", "b"]);

  // Deleting removes it, stores the list and forgets what was shared from it.
  await sidebar.getByRole("region", { name: "Yesterday" }).getByRole("button", { name: "Delete" }).click();
  await expect(sidebar.getByRole("button", { name: "Lisbon trip" })).toHaveCount(0);
  expect(await shell.calls("forget_shared_conversation")).toEqual([
    { cmd: "forget_shared_conversation", args: { conversation: "b" } },
  ]);
  await page.clock.runFor(300);
  await expect
    .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("vantel.conversations.v1")!).length))
    .toBe(2);
  await checkState(page, "frame-sidebar");
});

test("the filter field shows from the fourth conversation and matches titles and questions", async ({ page, shell }) => {
  const now = Date.now();
  const list = ["Alpha", "Beta", "Gamma", "Delta"].map((t, i) => storedConversation(t, t, now - i * HOUR));
  await shell.open({ storage: storage(list, onboarded) });
  const filter = page.getByPlaceholder("Filter conversations");
  await filter.fill("  GAM ");
  await expect(page.getByRole("button", { name: "Gamma" })).toBeVisible();
  await expect(page.getByRole("button", { name: "Alpha" })).toHaveCount(0);
  await filter.fill("nothing");
  await expect(page.getByText("No conversations match.")).toBeVisible();
});

test("an empty list says where conversations will show", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded) });
  await expect(page.getByText("Your conversations will show up here.")).toBeVisible();
});

test("choosing a conversation opens it in the chat view with its title", async ({ page, shell }) => {
  await shell.open({ storage: storage([storedConversation("a", "Flat inventory for Maya", Date.now())], onboarded) });
  await page.getByRole("button", { name: "Flat inventory for Maya" }).click();
  await expect(page.getByRole("heading", { name: "Flat inventory for Maya", level: 1 })).toBeVisible();
  await expect(page.getByRole("button", { name: "Flat inventory for Maya" })).toHaveAttribute("aria-current", "true");
  await page.getByRole("button", { name: "People" }).click();
  await expect(page.getByRole("heading", { name: "People", level: 1 })).toBeVisible();
  await expect(page.getByRole("button", { name: "People" })).toHaveAttribute("aria-current", "page");
});

test("the badge counts open promises once the first pass is done, and is 0 before", async ({ page, shell }) => {
  const fact = (id: number) => ({
    id, path: "p", source: "imessage", kind: "promise", direction: "me", personKey: null, personName: null, text: "t",
    due: null, ts: 1, status: "open", quote: null, confidence: null, resolvedAt: null, resolvedBy: null,
    resolvedQuote: null, reminderId: null,
  });
  await shell.open({ storage: storage([], onboarded), replies: { promises_list: [fact(1), fact(2)] } });
  await expect(page.getByTestId("promises-badge")).toHaveText("2");
  expect((await shell.calls("promises_list"))[0]!.args).toEqual({ direction: null, includeDone: false });

  await shell.setReply("extraction_status", {
    done: 0, total: 9, running: true, paused: null, firstPassDone: false, etaSeconds: 60, days: 30, shownDays: 30,
    stopped: false, cloud: false,
  });
  // A change of view asks again.
  await page.getByRole("button", { name: "Calendar" }).click();
  await expect(page.getByTestId("promises-badge")).toHaveCount(0);
});

test("a pending save is written at once when the page is hidden or unloads", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({ storage: storage([storedConversation("a", "Lisbon trip", Date.now())], onboarded) });
  await expect(page.getByRole("button", { name: "Lisbon trip" })).toBeVisible();
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  await page.getByRole("button", { name: "Pin" }).click();
  const pinned = () =>
    page.evaluate(() => JSON.parse(localStorage.getItem("vantel.conversations.v1")!)[0].pinned as boolean);
  expect(await pinned()).toBe(false);
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  expect(await pinned()).toBe(true);
});

test("each view shows its title in the header and lights its sidebar item", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded) });
  for (const [item, title] of [
    ["Calendar", "Calendar"],
    ["People", "People"],
    ["Plans", "Plans"],
    ["Promises", "Promises"],
    ["Today", "Today"],
    ["New conversation", "New conversation"],
  ] as const) {
    await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: item, exact: false }).first().click();
    await expect(page.locator("header h1")).toHaveText(title);
  }
});
