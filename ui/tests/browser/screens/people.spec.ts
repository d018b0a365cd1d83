import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { argsOf, FIXED_NOW, firstPass, go, openAt, passDone, sample } from "./helpers";

test("typing quickly sends one search 120 ms after the last key; Groups filters the same answer", async ({ page, shell }) => {
  await openAt(page, shell);
  await go(page, "People");
  await expect(page.getByRole("button", { name: /Ana Lopez/ })).toBeVisible();
  expect(await argsOf(shell, "people_list")).toEqual([{ query: "" }]);
  // Chris has no last contact and no open promises: no date, no badge.
  const chris = page.getByRole("button", { name: /^Chris/ });
  await expect(chris.locator(".sc-badge")).toHaveCount(0);
  await expect(chris.locator(".sc-person-meta")).toHaveText("");
  await checkState(page, "people-list");

  await page.clock.pauseAt(new Date(FIXED_NOW * 1000 + 60_000));
  await shell.setReply("people_list", []);
  const field = page.getByPlaceholder("Find someone…");
  await field.click();
  await page.keyboard.type("zq");
  await page.clock.runFor(119);
  expect(await shell.calls("people_list")).toHaveLength(1);
  await page.clock.runFor(1);
  await expect.poll(() => argsOf(shell, "people_list")).toEqual([{ query: "" }, { query: "zq" }]);
  await expect(page.getByText("No one matches.")).toBeVisible();
  await page.getByRole("tab", { name: "Groups" }).click();
  await expect(page.getByText("No one matches.")).toBeVisible();
  await page.clock.runFor(500);
  expect(await shell.calls("people_list")).toHaveLength(2);
  await page.clock.resume();
  await checkState(page, "people-empty");
});

test("the virtualised list of 500 keeps every row reachable by keyboard", async ({ page, shell }) => {
  const many = Array.from({ length: 500 }, (_, i) => ({
    key: `p${i}`,
    name: `Person ${String(i).padStart(3, "0")}`,
    kind: "person",
    sources: ["imessage"],
    lastContact: FIXED_NOW - i * 3600,
    openPromises: i % 3,
  }));
  await openAt(page, shell, { people_list: many });
  await go(page, "People");
  const first = page.locator('[data-row="0"]');
  await expect(first).toBeVisible();
  expect(await page.locator("[data-row]").count()).toBeLessThan(100);
  await first.focus();
  await page.keyboard.press("End");
  await expect(page.locator('[data-row="499"]')).toBeFocused();
  await page.keyboard.press("ArrowUp");
  await expect(page.locator('[data-row="498"]')).toBeFocused();
  await page.keyboard.press("Home");
  await expect(page.locator('[data-row="0"]')).toBeFocused();
  await page.keyboard.press("PageDown");
  await page.keyboard.press("ArrowDown");
  await expect(page.locator(":focus")).toHaveAttribute("data-row", /^[1-9]\d*$/);
  await page.keyboard.press("End");
  await expect(page.locator('[data-row="499"]')).toBeFocused();
  // Scrolled away by the wheel, the focused row stays in the page and keeps the focus.
  await page.locator(".sc-people-scroll").evaluate((el) => (el.scrollTop = 0));
  await expect(first).toBeVisible();
  await expect(page.locator('[data-row="499"]')).toBeFocused();
  await page.keyboard.press("Enter");
  await expect.poll(() => argsOf(shell, "person_detail")).toEqual([{ key: "p499" }]);
});

test("person page: parts behind the first-pass gate, group chips opened by name, asking about them", async ({ page, shell }) => {
  await openAt(page, shell, { extraction_status: firstPass });
  await go(page, "People");
  await page.getByRole("button", { name: /Ana Lopez/ }).click();
  await expect(page.getByRole("heading", { name: "Ana Lopez" })).toBeVisible();
  expect(await argsOf(shell, "person_detail")).toEqual([{ key: "ana lopez" }]);
  expect(await argsOf(shell, "message_channel")).toEqual([{ key: "ana lopez" }]);
  await expect(page.getByRole("button", { name: "Message", exact: true })).toHaveCount(0);
  await expect(page.getByText("Dinner with Ana at 8:00 PM")).toBeVisible();
  await expect(page.getByText("Mentioned")).toBeVisible();
  await expect(page.getByRole("heading", { name: "Open between you" })).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "Decisions" })).toHaveCount(0);
  await expect(page.getByText(/You kept/)).toHaveCount(0);
  await checkState(page, "person-gate-closed");

  await shell.setReply("extraction_status", passDone);
  await page.clock.runFor(3000);
  await expect(page.locator(".sc-reliability")).toHaveText("You kept 4 of 5 promises to Ana Ana kept 2 of 3 to you · last 12 months");
  const open = page.locator("section", { has: page.getByRole("heading", { name: "Open between you" }) });
  await expect(open.locator(".sc-promise .sc-meta > span:first-child")).toHaveText(["You promised", "You promised", "Ana promised"]);
  await expect(page.getByText("We fly on Friday morning")).toBeVisible();
  await checkState(page, "person-open");

  // A change of a row fetches the detail again.
  const n = (await shell.calls("person_detail")).length;
  await open.locator(".sc-promise").first().getByRole("checkbox", { name: "Mark as done" }).click();
  await expect.poll(async () => (await shell.calls("person_detail")).length).toBe(n + 1);

  // "Book club" reduces to a key that is not listed: nothing happens.
  const lists = (await shell.calls("people_list")).length;
  const groups = page.locator("section", { has: page.getByRole("heading", { name: "Groups together" }) });
  await groups.getByRole("button", { name: /Book club/ }).click();
  await expect.poll(async () => (await shell.calls("people_list")).length).toBe(lists + 1);
  await expect(page.getByRole("heading", { name: "Ana Lopez" })).toBeVisible();
  await shell.setReply("person_detail", { ...sample.person, person: sample.people[3] });
  await groups.getByRole("button", { name: /Lisbon trip/ }).click();
  await expect.poll(async () => (await argsOf(shell, "person_detail")).at(-1)).toEqual({ key: "group:lisbon trip" });
  expect((await argsOf(shell, "people_list")).at(-1)).toEqual({ query: "" });
  await expect(page.getByRole("heading", { name: "Lisbon trip" })).toBeVisible();

  await page.getByRole("button", { name: "Ask about Lisbon" }).click();
  // Handed to the chat screen and asked there as a new conversation.
  await expect.poll(async () => (await argsOf(shell, "ask")).map((a) => a.question)).toEqual(["What's the latest with Lisbon trip?"]);
});

test("a person no longer indexed, and a page left stops its watch", async ({ page, shell }) => {
  await openAt(page, shell, { person_detail: null });
  await go(page, "People");
  await page.getByRole("button", { name: /Bo Ek/ }).click();
  await expect(page.getByText("This person isn't in the index anymore.")).toBeVisible();
  await page.getByRole("button", { name: "← People" }).click();
  await expect(page.getByPlaceholder("Find someone…")).toBeVisible();
  const n = (await shell.calls("extraction_status")).length;
  await page.clock.runFor(9000);
  expect((await shell.calls("extraction_status")).length).toBe(n);
});

test("the narrow layout: the people list, the groups and a person's page", async ({ page, shell }) => {
  await openAt(page, shell, { extraction_status: passDone });
  await go(page, "People");
  await expect(page.getByRole("button", { name: /Ana Lopez/ })).toBeVisible();
  // A narrow window lays the sidebar over the screen until it is hidden.
  await page.setViewportSize({ width: 700, height: 760 });
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  await checkState(page, "people-list-narrow");
  await page.getByRole("tab", { name: "Groups" }).click();
  await expect(page.getByRole("button", { name: /Lisbon trip/ })).toBeVisible();
  await checkState(page, "people-groups-narrow");
  await page.getByRole("tab", { name: "People" }).click();
  await page.getByRole("button", { name: /Ana Lopez/ }).click();
  await expect(page.getByRole("heading", { name: "Ana Lopez" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "Open between you" })).toBeVisible();
  await checkState(page, "person-open-narrow");
});
