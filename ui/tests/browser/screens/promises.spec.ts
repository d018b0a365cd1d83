import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { argsOf, firstPass, go, openAt, passDone, sample } from "./helpers";

/** How often the screen asks for the extraction status. */
const WATCH_INTERVAL_MS = 3000;

test.describe("Promises screen", () => {
  test("first-pass gate: the panel while the pass runs, Stop, the stopped banner, Resume and Scan older", async ({ page, shell }) => {
    await openAt(page, shell, { extraction_status: firstPass, promises_list: sample.promisesMe });
    await go(page, "Promises");
    const panel = page.getByRole("region", { name: "Finding promises" });
    await expect(panel.getByText("Finding promises in your last 30 days")).toBeVisible();
    await expect(panel.getByText("30% · about 10 min left")).toBeVisible();
    await expect(panel.getByText("Quillet is reading your conversations on this Mac. Your promises appear here when it's done.")).toBeVisible();
    await expect(page.getByRole("tab", { name: "You promised" })).toHaveCount(0);
    await expect(page.getByText("promises kept")).toHaveCount(0);
    await checkState(page, "promises-first-pass");

    // The back end reports the stopped pass only once it has been told to stop.
    await shell.changeOn("set_extraction_stopped", { extraction_status: { ...firstPass, stopped: true } });
    await panel.getByRole("button", { name: "Stop" }).click();
    await expect(page.getByText("Stopped at 30% of the last 30 days · showing what was found")).toBeVisible();
    expect(await argsOf(shell, "set_extraction_stopped")).toEqual([{ stopped: true }]);
    await expect(page.getByText("Send Ana the flight details")).toBeVisible();
    await expect(page.getByText("Showing what was found so far.")).toBeVisible();
    await expect(page.getByText("6/10")).toBeVisible();

    // The banner's button stays the same element while polls bring the same status.
    const resume = page.getByRole("button", { name: "Resume" });
    const before = await resume.elementHandle();
    const polls = (await shell.calls("extraction_status")).length;
    await page.clock.runFor(2 * WATCH_INTERVAL_MS + 100);
    await expect.poll(async () => (await shell.calls("extraction_status")).length).toBeGreaterThanOrEqual(polls + 2);
    expect(await before!.evaluate((el) => el.isConnected)).toBe(true);
    expect(await page.evaluate(([a, b]) => a === b, [before, await resume.elementHandle()] as const)).toBe(true);

    await shell.changeOn("set_extraction_stopped", { extraction_status: passDone });
    await resume.click();
    await expect(page.getByText("Showing promises from the last 30 days.")).toBeVisible();
    expect(await argsOf(shell, "set_extraction_stopped")).toEqual([{ stopped: true }, { stopped: false }]);

    const choice = page.getByRole("combobox");
    await expect(choice.locator("option")).toHaveText(["5 days", "30 days", "90 days", "1 year"]);
    await shell.changeOn("set_extraction_days", { extraction_status: { ...passDone, days: 365, done: 10, total: 80, etaSeconds: 89 } });
    await choice.selectOption("365");
    await expect(page.getByText("Reading the last year · 12% · about a minute left")).toBeVisible();
    expect(await argsOf(shell, "set_extraction_days")).toEqual([{ days: 365 }]);
    await expect(choice).toHaveValue("365");
  });

  test("the list follows the tab, Show done and the status key; rows in order with their tags", async ({ page, shell }) => {
    await openAt(page, shell, { extraction_status: passDone, promises_list: sample.promisesMe });
    await go(page, "Promises");
    await expect(page.getByText("Send Ana the flight details")).toBeVisible();
    const rows = page.locator(".sc-promise");
    // Overdue first, then due later, then undated newest first.
    await expect(rows).toHaveText([/Send Ana/, /Book the restaurant/, /Return the drill/, /Call the landlord/]);
    await expect(rows.nth(0).getByText("“I'll send you the flights tonight”")).toHaveAttribute("title", "The exact words this came from");
    await expect(rows.nth(0).locator(".sc-overdue")).toHaveText(/^due /);
    // Linked: a Reminders tag, no Add to Reminders; "-": not linked.
    await expect(rows.nth(1).getByText("Reminders", { exact: true })).toBeVisible();
    await expect(rows.nth(1).getByRole("button", { name: "Add to Reminders (syncs to your iPhone)" })).toHaveCount(0);
    await expect(rows.nth(3).getByRole("button", { name: "Add to Reminders (syncs to your iPhone)" })).toBeVisible();
    // Confidence 0.79 asks for a check; 0.92 does not.
    await expect(rows.nth(2).getByText("Check this")).toBeVisible();
    await expect(rows.nth(0).getByText("Check this")).toHaveCount(0);
    await expect(page.getByText("2 less certain promises are hidden, because you dismissed most like them. They come back if you start keeping them.")).toBeVisible();
    const record = page.getByRole("region", { name: "Last 90 days" });
    await expect(record.locator(".sc-cell")).toHaveText(["6/10promises kept", "75%on time", "1overdue", "2closed for you", "2owed to you"]);
    await checkState(page, "promises-list");

    await shell.setReply("promises_list", sample.promisesThem);
    await page.getByRole("tab", { name: "Waiting on others" }).click();
    await expect(page.getByText("Share the photos from the trip")).toBeVisible();
    await expect(page.getByText("Check this")).toHaveCount(0); // 0.8 and null
    await shell.setReply("promises_list", [...sample.promisesThem, ...sample.donePromises]);
    await page.getByRole("checkbox", { name: "Show done" }).check();
    await expect(page.getByText("Done automatically")).toHaveAttribute("title", "Quillet saw this in a later message and closed it for you");
    await expect(page.getByText("“Got the money, thanks!”")).toBeVisible();
    await expect(page.getByText("Ticked in Reminders")).toBeVisible();
    const lists = await argsOf(shell, "promises_list");
    expect(lists.slice(-2)).toEqual([
      { direction: "them", includeDone: false },
      { direction: "them", includeDone: true },
    ]);
    // The record and the quality come with every list of the screen (the frame's badge asks with no direction).
    const screenLists = lists.filter((a) => a.direction !== null).length;
    const records = await argsOf(shell, "track_record");
    expect(records.every((a) => a.days === 90)).toBe(true);
    expect(records).toHaveLength(screenLists);
    expect(await shell.calls("promise_quality")).toHaveLength(screenLists);

    await shell.setReply("promises_list", []);
    await page.getByRole("checkbox", { name: "Show done" }).uncheck();
    await expect(page.getByText("No one owes you anything right now. Quillet finds promises in your recent chats and mail as it reads them.")).toBeVisible();
    await checkState(page, "promises-empty");
  });

  test("Keep in Reminders: on with each note, and back on a failure", async ({ page, shell }) => {
    await openAt(page, shell, { extraction_status: passDone, promises_list: sample.promisesMe });
    await go(page, "Promises");
    const box = page.getByRole("checkbox", { name: "Keep in Reminders" });
    await expect(box).toBeEnabled();
    await expect(box).not.toBeChecked();
    const before = (await shell.calls("promises_list")).length;
    await box.check();
    await expect(page.getByText("Added 2 to Reminders → Quillet.")).toBeVisible();
    expect(await argsOf(shell, "set_reminders_auto")).toEqual([{ on: true }]);
    await expect.poll(async () => (await shell.calls("promises_list")).length).toBe(before + 1);

    await box.uncheck();
    await expect(page.getByText("Added 2 to Reminders → Quillet.")).toHaveCount(0);
    await shell.setReply("set_reminders_auto", { added: 0, closed: 0, ticked: 0 });
    await box.check();
    await expect(page.getByText("On. New promises you make go to Reminders → Quillet.")).toBeVisible();

    await box.uncheck();
    await shell.setFailure("set_reminders_auto", "Error: Reminders access was denied");
    await box.click();
    await expect(page.getByText("Reminders access was denied", { exact: true })).toBeVisible();
    await expect(box).not.toBeChecked();
  });

  test("a row's tick, dismiss and Add to Reminders fetch the list, record and quality again", async ({ page, shell }) => {
    await openAt(page, shell, { extraction_status: passDone, promises_list: sample.promisesMe }, { promise_to_reminder: "Error: Reminders is not allowed" });
    await go(page, "Promises");
    const row = page.locator(".sc-promise", { hasText: "Send Ana the flight details" });
    await expect(row).toBeVisible();
    const count = async () => [(await shell.calls("promises_list")).length, (await shell.calls("track_record")).length, (await shell.calls("promise_quality")).length];
    const [l0, r0, q0] = await count();
    await row.getByRole("checkbox", { name: "Mark as done" }).click();
    await expect.poll(count).toEqual([l0 + 1, r0 + 1, q0 + 1]);
    await row.getByRole("button", { name: "Not a real promise — hide it (Quillet learns from this)" }).click();
    await expect.poll(count).toEqual([l0 + 2, r0 + 2, q0 + 2]);
    expect(await argsOf(shell, "set_promise_status")).toEqual([
      { id: 1, status: "done" },
      { id: 1, status: "dismissed" },
    ]);
    await row.getByRole("button", { name: "Add to Reminders (syncs to your iPhone)" }).click();
    await expect(row.getByText("Reminders is not allowed", { exact: true })).toBeVisible();
    expect(await argsOf(shell, "promise_to_reminder")).toEqual([{ id: 1 }]);
    // Every action of the row is reachable with Tab.
    await row.getByRole("checkbox", { name: "Mark as done" }).focus();
    const names: string[] = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      names.push(await page.evaluate(() => document.activeElement?.getAttribute("title") ?? document.activeElement?.textContent ?? ""));
    }
    expect(names).toEqual([
      "Ana Lopez",
      "Add to Reminders (syncs to your iPhone)",
      "Add to Calendar",
      "Write to Ana: deliver it, or ask for more time",
      "Not a real promise — hide it (Quillet learns from this)",
    ]);
  });

  test("Add to Calendar, Nudge and Update open their dialogs with the prefills and instructions", async ({ page, shell }) => {
    await openAt(page, shell, {
      extraction_status: passDone,
      promises_list: [...sample.promisesMe, ...sample.promisesThem],
      draft_message: { text: "Hi!", draftedBy: "this Mac" },
    });
    await go(page, "Promises");
    const mine = page.locator(".sc-promise", { hasText: "Send Ana the flight details" });
    await mine.getByRole("button", { name: "Update Ana" }).click();
    const message = page.getByRole("dialog", { name: "Message Ana Lopez" });
    const overdue =
      "Give them an update on what I promised: Send Ana the flight details. It's late: apologise briefly and propose a new time [time]. Don't claim it's done.";
    await expect(message.getByRole("textbox", { name: "Instruction" })).toHaveValue(overdue);
    await expect.poll(() => argsOf(shell, "draft_message")).toEqual([{ key: "ana lopez", instruction: overdue }]);
    await page.keyboard.press("Escape");
    await expect(page.getByRole("dialog")).toHaveCount(0);

    const later = page.locator(".sc-promise", { hasText: "Book the restaurant" });
    await later.getByRole("button", { name: "Update Ana" }).click();
    await expect(page.getByRole("textbox", { name: "Instruction" })).toHaveValue(
      "Give them an update on what I promised: Book the restaurant for Saturday. Say when they'll have it. Don't claim it's done.",
    );
    await page.keyboard.press("Escape");

    await mine.getByRole("button", { name: "Add to Calendar" }).click();
    const cal = page.getByRole("dialog", { name: "Add to Calendar" });
    await expect(cal.getByLabel("Title")).toHaveValue("Send Ana the flight details");
    await expect(cal.getByLabel("Date")).toHaveValue("2026-03-26");
    await expect(cal.getByRole("checkbox", { name: "All day" })).toBeChecked();
    await page.keyboard.press("Escape");

    const theirs = page.locator(".sc-promise", { hasText: "Share the photos" });
    await expect(theirs.getByRole("button", { name: "Nudge" })).toHaveAttribute("title", "Write to Bo about it");
    await theirs.getByRole("button", { name: "Nudge" }).click();
    await expect(page.getByRole("dialog", { name: "Message Bo Ek" }).getByRole("textbox", { name: "Instruction" })).toHaveValue(
      "Gently remind them about what they said they'd do: Share the photos from the trip",
    );
  });

  test("with nothing to read yet the panel shows the chosen window and a bare percentage", async ({ page, shell }) => {
    // A home with no conversation source on: nothing counted, no estimate, no pause.
    const idle = { ...firstPass, done: 0, total: 0, running: false, etaSeconds: null, paused: null, days: 5, shownDays: 0 };
    await openAt(page, shell, { extraction_status: idle, promises_list: [] });
    await go(page, "Promises");
    const panel = page.getByRole("region", { name: "Finding promises" });
    await expect(panel.getByText("Finding promises in your last 5 days")).toBeVisible();
    await expect(panel.locator(".sc-muted")).toHaveText("0%");
  });

  test("leaving the screen stops the 3-second watch", async ({ page, shell }) => {
    await openAt(page, shell, { extraction_status: passDone, promises_list: sample.promisesMe });
    await go(page, "Promises");
    await expect(page.getByText("Send Ana the flight details")).toBeVisible();
    // Only the test moves the clock from here on: on a loaded machine the page's own time would
    // run the polls on by itself between two counts.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(new Date(now + 60_000));
    const before = (await shell.calls("extraction_status")).length;
    await page.clock.runFor(3000);
    await expect.poll(async () => (await shell.calls("extraction_status")).length).toBe(before + 1);
    await go(page, "Calendar");
    await expect(page.getByRole("heading", { name: "March 2026" })).toBeVisible();
    const left = (await shell.calls()).length;
    const statusLeft = (await shell.calls("extraction_status")).length;
    await page.clock.runFor(9000);
    const after = (await shell.calls()).slice(left);
    // Nothing of the promises screen after it was left (the frame's badge asks with no direction).
    const own = after.filter(
      (c) => ["track_record", "promise_quality", "reminders_auto"].includes(c.cmd) || (c.cmd === "promises_list" && c.args.direction != null),
    );
    expect(own).toEqual([]);
    expect((await shell.calls("extraction_status")).length).toBe(statusLeft);
  });
});

