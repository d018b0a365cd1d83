import { test, expect } from "../../support/test";
import { checkState, screenshot } from "../../support/screens";
import { argsOf, FIXED_NOW, go, openAt, passDone, sample } from "./helpers";

const duePromise = { ...sample.promisesThem[0]!, due: FIXED_NOW + 86_400 * 2 };

async function openCalendar(page: import("@playwright/test").Page, shell: import("../../support/test").Shell, replies: Record<string, unknown> = {}) {
  await openAt(page, shell, { extraction_status: passDone, promises_list: [duePromise], ...replies });
  await go(page, "Calendar");
  await expect(page.getByRole("heading", { name: "March 2026" })).toBeVisible();
  await expect(page.getByText("Loading…")).toHaveCount(0);
}

test("the month across the clock change: range, grid, duplicates, multi-day and overnight events", async ({ page, shell }) => {
  await openCalendar(page, shell);
  const ranges = await argsOf(shell, "calendar_range");
  expect(ranges[0]).toEqual({ from: Date.UTC(2026, 1, 22, 23) / 1000 - 1_209_600, to: Date.UTC(2026, 3, 5, 22) / 1000 });
  expect(await argsOf(shell, "promises_list")).toContainEqual({ direction: null, includeDone: false });
  await expect(page.locator(".sc-cell")).toHaveCount(42);
  await expect(page.locator(".sc-cell").first()).toHaveAttribute("data-day", "2026-02-23");
  await expect(page.locator('[data-day="2026-04-01"] .sc-cell-day')).toHaveText("Apr 1");
  // A reminder and its "Scheduled Reminders" twin show once, as the reminder.
  const rent = page.locator('[data-day="2026-03-31"]');
  await expect(rent.locator(".sc-chip-rem")).toHaveCount(1);
  await expect(rent.locator(".sc-chip-ev")).toHaveCount(0);
  // The trip is a bar on three calendar days; the night train is timed, then all-day.
  await expect(page.locator('[data-day="2026-03-28"] .sc-chip-ev.bar', { hasText: "Lisbon" })).toHaveText("Lisbon");
  await expect(page.locator('[data-day="2026-03-29"] .sc-chip-ev.bar', { hasText: "Lisbon" })).toHaveText("↳ Lisbon");
  await expect(page.locator('[data-day="2026-03-31"] .sc-chip-ev', { hasText: "Lisbon" })).toHaveCount(0);
  await expect(page.locator('[data-day="2026-03-28"] .sc-chip-ev:not(.bar)', { hasText: "Night train" })).toBeVisible();
  await expect(page.locator('[data-day="2026-03-29"] .sc-chip-ev.bar', { hasText: "Night train" })).toBeVisible();
  // An invalid colour draws in the accent colour.
  const style = await page.locator('[data-day="2026-03-28"] .sc-chip-ev.bar', { hasText: "Lisbon" }).getAttribute("style");
  expect(style).toContain("--ev: var(--accent)");
  // Today holds six items: two and "+4 more".
  await expect(page.locator('[data-day="2026-03-27"] .sc-more')).toHaveText("+4 more");
  // The promise owed by Bo is on its due day with his first name.
  await expect(page.locator('[data-day="2026-03-29"] .sc-chip-prom')).toHaveText("Bo: Share the photos from the trip");
  // The rail: today's agenda, overdue and undated lists, calendars without "Scheduled Reminders".
  await expect(page.getByRole("heading", { name: "Today · Friday, March 27" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "Overdue · 2" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "No date · 2" })).toBeVisible();
  await expect(page.locator(".sc-rail label.sc-check")).toHaveText(["Home", "Travel", "Work"]);
  await checkState(page, "calendar-month");

  await page.locator(".sc-rail label.sc-check", { hasText: "Work" }).getByRole("checkbox").uncheck();
  await expect(page.locator('[data-day="2026-03-27"] .sc-chip-ev', { hasText: "Office closed" })).toHaveCount(0);
  await page.getByRole("button", { name: "Reminders", exact: true }).click();
  await expect(page.getByRole("heading", { name: /^Overdue/ })).toHaveCount(0);
  await expect(rent.locator(".sc-chip-rem, .sc-chip-ev")).toHaveCount(0);
});

test("ticking reminders: at once, refused and put back, refetched 800 ms after success, kept in the overdue list", async ({ page, shell }) => {
  await openCalendar(page, shell);
  const overdue = page.locator("section", { has: page.getByRole("heading", { name: /^Overdue/ }) });
  // Without an Apple id nothing is sent.
  await overdue.getByRole("checkbox", { name: "Mark “Old reminder from another Mac” as done" }).click();
  await expect(page.getByText("“Old reminder from another Mac” can't be ticked from Quillet; tick it in Reminders.")).toBeVisible();

  // Time stands still from here, so only runFor moves it.
  await page.clock.pauseAt(new Date(FIXED_NOW * 1000 + 5 * 60_000));
  await shell.hold("set_reminder_completed");
  const ring = overdue.getByRole("checkbox", { name: "Mark “Renew passport” as done" });
  await ring.click();
  await expect(overdue.getByRole("checkbox", { name: "Mark “Renew passport” as not done" })).toHaveAttribute("aria-checked", "true");
  await expect(page.getByText(/can't be ticked from Quillet/)).toHaveCount(0);
  expect(await argsOf(shell, "set_reminder_completed")).toEqual([{ appleId: "apple-r3", completed: true }]);
  const done = sample.range.reminders.map((r) => (r.id === "r3" ? { ...r, completed: true, completedAt: FIXED_NOW } : r));
  await shell.setReply("calendar_range", { ...sample.range, reminders: done });
  await shell.release("set_reminder_completed", 0, null);
  await page.clock.runFor(799);
  const n = (await shell.calls("calendar_range")).length;
  await page.clock.runFor(1);
  await expect.poll(async () => (await shell.calls("calendar_range")).length).toBe(n + 1);
  // Done, and still listed as overdue until the screen is left.
  await expect(overdue.getByRole("checkbox", { name: "Mark “Renew passport” as not done" })).toBeVisible();
  await expect(overdue.locator(".sc-rem-row.done")).toHaveText(/Renew passport/);

  await page.evaluate(() => (window as unknown as { __FAKE__: { unhold(c: string): void } }).__FAKE__.unhold("set_reminder_completed"));
  await shell.setFailure("set_reminder_completed", "Error: Reminders refused the change");
  const agenda = page.locator(".sc-rail-day");
  await agenda.getByRole("checkbox", { name: "Mark “Buy milk” as done" }).click();
  await expect(page.getByText("Reminders refused the change", { exact: true })).toBeVisible();
  await expect(agenda.getByRole("checkbox", { name: "Mark “Buy milk” as done" })).toHaveAttribute("aria-checked", "false");
});

test("keys, Today, week mode across the change, the detail and Esc, asking about an event", async ({ page, shell }) => {
  await openCalendar(page, shell);
  await page.keyboard.press("ArrowRight");
  await expect(page.getByRole("heading", { name: "April 2026" })).toBeVisible();
  // The selected day is the first of a month that does not hold today.
  await expect(page.getByRole("heading", { name: "Wednesday, April 1" })).toBeVisible();
  const last = (await argsOf(shell, "calendar_range")).at(-1);
  expect(last).toEqual({ from: Date.UTC(2026, 2, 29, 22) / 1000 - 1_209_600, to: Date.UTC(2026, 4, 10, 22) / 1000 });
  await page.keyboard.press("t");
  await expect(page.getByRole("heading", { name: "March 2026" })).toBeVisible();
  await page.keyboard.press("ArrowLeft");
  await expect(page.getByRole("heading", { name: "February 2026" })).toBeVisible();
  await page.keyboard.press("Control+ArrowRight");
  await expect(page.getByRole("heading", { name: "February 2026" })).toBeVisible();
  await page.keyboard.press("Shift+T");
  await expect(page.getByRole("heading", { name: "March 2026" })).toBeVisible();

  // With a dialog open the keys do nothing: T typed in its field stays in the field.
  await page.keyboard.press("ArrowRight");
  await expect(page.getByRole("heading", { name: "April 2026" })).toBeVisible();
  await page.getByRole("button", { name: "Event", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Add to Calendar" });
  await expect(dialog.getByLabel("Date")).toHaveValue("2026-04-01");
  await expect(dialog.getByLabel("Time")).toHaveValue("09:00");
  await dialog.getByLabel("Title").pressSequentially("Tea T");
  await page.keyboard.press("ArrowRight");
  await expect(dialog.getByLabel("Title")).toHaveValue("Tea T");
  const ranges = (await shell.calls("calendar_range")).length;
  await page.keyboard.press("Escape");
  await expect(page.getByRole("dialog")).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "April 2026" })).toBeVisible();
  // Closing a dialog fetches the range again.
  await expect.poll(async () => (await shell.calls("calendar_range")).length).toBe(ranges + 1);
  await page.keyboard.press("t");
  await expect(page.getByRole("heading", { name: "March 2026" })).toBeVisible();

  await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Office closed/ }).click();
  await expect(page.getByText("Friday, March 27, 2026 · all day")).toBeVisible();
  await page.getByRole("tab", { name: "Week" }).click();
  await expect(page.getByRole("heading", { name: "23–29 March 2026" })).toBeVisible();
  await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Lunch with Ana/ }).click();
  await expect(page.getByText("Friday, March 27, 2026 · 1:00 PM – 2:00 PM")).toBeVisible();
  await expect(page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Lunch with Ana · Café Lento/ })).toBeVisible();
  await checkState(page, "calendar-week-detail");
  await page.keyboard.press("Escape");
  await expect(page.getByRole("button", { name: "Prepare with Quillet" })).toHaveCount(0);

  await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Lunch with Ana/ }).click();
  await page.getByRole("button", { name: "Prepare with Quillet" }).click();
  // Handed to the chat screen and asked there as a new conversation.
  await expect.poll(async () => (await argsOf(shell, "ask")).map((a) => a.question)).toEqual(["What do I know about \"Lunch with Ana\" on Friday, March 27, 2026? Anything I should prepare or remember?"]);
});

test("read errors on both sides, the Full Disk Access link and Retry; the narrow layout", async ({ page, shell }) => {
  await openCalendar(page, shell, {
    calendar_range: {
      events: [],
      reminders: sample.range.reminders,
      calendarError: "Quillet needs Full Disk Access to read your calendar.",
      remindersError: "database is locked",
    },
    open_full_disk_access: null,
  });
  const notice = page.getByRole("alert").filter({ hasText: "Calendar:" });
  await expect(notice).toContainText("Calendar: Quillet needs Full Disk Access to read your calendar.");
  await expect(notice).toContainText("Reminders: database is locked");
  await notice.getByRole("button", { name: "Open Full Disk Access settings" }).click();
  await expect.poll(async () => (await shell.calls("open_full_disk_access")).length).toBe(1);
  const n = (await shell.calls("calendar_range")).length;
  await notice.getByRole("button", { name: "Retry" }).click();
  await expect.poll(async () => (await shell.calls("calendar_range")).length).toBe(n + 1);
  // The window gaining focus fetches again; a failed fetch shows its text as the calendar's error.
  await shell.setFailure("calendar_range", "Error: The calendar reader stopped");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect.poll(async () => (await shell.calls("calendar_range")).length).toBe(n + 2);
  await expect(page.getByRole("alert").filter({ hasText: "Calendar:" })).toContainText("Calendar: The calendar reader stopped");
  await shell.setReply("calendar_range", {
    events: [],
    reminders: sample.range.reminders,
    calendarError: "Quillet needs Full Disk Access to read your calendar.",
    remindersError: "database is locked",
  });
  await notice.getByRole("button", { name: "Retry" }).click();
  await expect(notice).toContainText("Reminders: database is locked");
  await checkState(page, "calendar-read-error");

  await page.setViewportSize({ width: 700, height: 760 });
  await expect(page.locator('[data-day="2026-03-27"] .sc-chip-text').first()).toBeHidden();
  await checkState(page, "calendar-month-narrow");
  await screenshot(page, "calendar-month-narrow-shot");
});

// The lines the calendar's title is drawn on.
const titleLines = (page: import("@playwright/test").Page) =>
  page.locator(".sc-cal-title").evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].map((rect) => Math.round(rect.top))).size;
  });

test("the narrow layout: the week with an event's detail open", async ({ page, shell }) => {
  await openCalendar(page, shell);
  await page.getByRole("tab", { name: "Week" }).click();
  await expect(page.getByRole("heading", { name: "23–29 March 2026" })).toBeVisible();
  expect(await titleLines(page)).toBe(1);
  // A narrow window lays the sidebar over the screen until it is hidden.
  await page.setViewportSize({ width: 700, height: 760 });
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  expect(await titleLines(page)).toBe(1);
  await checkState(page, "calendar-week-narrow");
  await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Lunch with Ana/ }).click();
  await expect(page.getByText("Friday, March 27, 2026 · 1:00 PM – 2:00 PM")).toBeVisible();
  await checkState(page, "calendar-week-detail-narrow");
});

/** Chips whose title does not show at least its first word: every piece of the word must be
 *  drawn inside the title's own box (not cut by its edge or a hidden line), whole, or, only when
 *  the word alone is wider than the whole box, ended in "…" on a line of its own. */
async function cutChips(page: import("@playwright/test").Page) {
  return page.locator(".sc-cell-items .sc-chip-title").evaluateAll((els) => {
    const out: string[] = [];
    for (const el of els as HTMLElement[]) {
      const text = el.textContent ?? "";
      const start = text.search(/[^\s↳]/u);
      const end = text.slice(start).search(/\s/u);
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      let ok = start >= 0 && style.display !== "none" && style.visibility !== "hidden" && box.width > 0;
      if (ok) {
        // The word's characters, walked through the text nodes (a title may be split in several).
        const range = document.createRange();
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let at = 0;
        const stop = end < 0 ? text.length : start + end;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const len = n.textContent!.length;
          if (at <= start && start < at + len) range.setStart(n, start - at);
          if (at < stop && stop <= at + len) range.setEnd(n, stop - at);
          at += len;
        }
        const lineHeight = parseFloat(style.lineHeight);
        // A word ended in "…" lays out in full beyond its holder's edge; it counts as shown only
        // when the holder takes the box's whole width, so the word could not fit any line.
        const holder = range.startContainer.parentElement!;
        const hs = getComputedStyle(holder);
        const hb = holder.getBoundingClientRect();
        const ended =
          holder !== el &&
          holder === range.endContainer.parentElement &&
          hs.textOverflow === "ellipsis" &&
          hs.overflowX === "hidden" &&
          hs.whiteSpace === "nowrap" &&
          hb.right <= box.right + 0.5 &&
          hb.width >= box.width - 1;
        for (const r of range.getClientRects()) {
          if (r.width === 0) continue;
          // Inside the box, and on one of the lines the clamp keeps.
          if ((r.right > box.right + 0.5 && !ended) || r.left < box.left - 0.5 || r.bottom > box.bottom + 0.5) ok = false;
          if (r.top - box.top > lineHeight * 1.5) ok = false;
        }
      }
      if (!ok) out.push(`${text} (${Math.round(box.width)} px)`);
    }
    return out;
  });
}

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} every chip shows at least the first word of its title, in month and week`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await openCalendar(page, shell);
    const chips = page.locator(".sc-cell-items .sc-chip-title");
    expect(await chips.count()).toBeGreaterThan(5);
    expect(await cutChips(page)).toEqual([]);
    // The time follows the title where the cell has room for both.
    if (size.width === 1100) {
      const timesShown = await page.locator(".sc-cell-items .sc-chip-time").evaluateAll((els) =>
        els.filter((el) => {
          const r = el.getBoundingClientRect();
          const line = el.parentElement!.getBoundingClientRect();
          return r.width > 0 && r.bottom <= line.bottom + 0.5 && r.right <= line.right + 0.5;
        }).length,
      );
      expect(timesShown).toBeGreaterThan(0);
    }
    await checkState(page, `calendar-month-${size.width}`);
    await page.getByRole("tab", { name: "Week" }).click();
    await expect(page.locator(".sc-calendar.week .sc-cell")).toHaveCount(7);
    expect(await cutChips(page)).toEqual([]);
    await checkState(page, `calendar-week-${size.width}`);
  });
}

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} an event's detail opens in view, in month and week`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await openCalendar(page, shell);
    const prepare = page.getByRole("button", { name: "Prepare with Quillet" });
    // The fifth week's row: with the rail below the grid, the detail starts below the window.
    await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Office closed/ }).click();
    await expect(page.getByText("Friday, March 27, 2026 · all day")).toBeInViewport();
    await expect(prepare).toBeInViewport();
    await checkState(page, `calendar-month-detail-${size.width}`);
    await page.keyboard.press("Escape");
    await page.getByRole("tab", { name: "Week" }).click();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.locator('[data-day="2026-03-27"]').getByRole("button", { name: /Lunch with Ana/ }).click();
    await expect(page.getByText("Friday, March 27, 2026 · 1:00 PM – 2:00 PM")).toBeInViewport();
    await expect(prepare).toBeInViewport();
    await checkState(page, `calendar-week-detail-${size.width}`);
  });

  test(`at ${size.width}×${size.height} the week shows every title's words and every timed event's time`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await openCalendar(page, shell);
    await page.getByRole("tab", { name: "Week" }).click();
    await expect(page.locator(".sc-calendar.week .sc-cell")).toHaveCount(7);
    const cut = await page.locator(".sc-calendar.week .sc-cell-items").evaluateAll((cells) => {
      const out: string[] = [];
      const inside = (r: DOMRect, box: DOMRect) =>
        r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      // Every piece of the text is drawn inside the element and inside the chip that holds it
      // (a clamped or clipped line lays out beyond one of them).
      const whole = (el: Element, chip: Element) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const box = el.getBoundingClientRect();
        const clip = chip.getBoundingClientRect();
        return rects.length > 0 && rects.every((r) => inside(r, box) && inside(r, clip));
      };
      for (const cell of cells) {
        for (const chip of cell.querySelectorAll(".sc-chip-ev, .sc-chip-rem, .sc-chip-prom")) {
          const title = chip.querySelector(".sc-chip-title")!;
          // A timed event is the one drawn with a dot rather than as a bar.
          if (chip.matches(".sc-chip-ev:not(.bar)")) {
            const time = chip.querySelector(".sc-chip-time");
            if (!time || !whole(time, chip)) out.push(`time hidden: ${title.textContent}`);
          }
        }
      }
      return out;
    });
    expect(cut).toEqual([]);
    // Every word of every title shows, whole or, wider than its column, ended in "…".
    expect((await weekWords(page)).faults).toEqual([]);
    await checkState(page, `calendar-week-whole-${size.width}`);
  });
}

/** Titles of the week's chips whose words are broken inside, or cut without "…", or whose whole
 *  title is neither on screen nor in the chip's tooltip; and the words ended in "…". */
async function weekWords(page: import("@playwright/test").Page) {
  return page.locator(".sc-calendar.week .sc-cell-items .sc-chip-title").evaluateAll((els) => {
    const faults: string[] = [];
    const ellipsized: string[] = [];
    for (const el of els as HTMLElement[]) {
      const text = el.textContent ?? "";
      // What is drawn must fit the title's own box and its day's column.
      const own = el.getBoundingClientRect();
      const cell = el.closest(".sc-cell")!.getBoundingClientRect();
      const box = { right: Math.min(own.right, cell.right), width: Math.min(own.right, cell.right) - own.left };
      const nodes: Text[] = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text);
      // The range of characters [from, to) of the element's text, across its text nodes.
      const rangeOf = (from: number, to: number) => {
        const range = document.createRange();
        let at = 0;
        for (const n of nodes) {
          const len = n.data.length;
          if (at <= from && from < at + len) range.setStart(n, from - at);
          if (at < to && to <= at + len) range.setEnd(n, to - at);
          at += len;
        }
        return range;
      };
      for (const m of text.matchAll(/\S+/gu)) {
        const range = rangeOf(m.index!, m.index! + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        // A week's column is as tall as its day: no line of a title is clipped away.
        const chipBox = el.closest(".sc-chip-ev, .sc-chip-rem, .sc-chip-prom")!.getBoundingClientRect();
        if (rects.length === 0 || rects.some((r) => r.top < chipBox.top - 0.5 || r.bottom > chipBox.bottom + 0.5))
          faults.push(`hidden: "${m[0]}" in "${text}"`);
        // A word drawn on more than one line is broken inside.
        if (new Set(rects.map((r) => Math.round(r.top))).size > 1) faults.push(`broken: "${m[0]}" in "${text}"`);
        const right = Math.max(...rects.map((r) => r.right));
        if (right > box.right + 0.5) {
          // Wider than the column: it must end in "…", drawn inside the column on a line of its
          // own (a word that would fit a line is never cut).
          const holder = range.startContainer.parentElement!;
          const style = getComputedStyle(holder);
          const hb = holder.getBoundingClientRect();
          const ends =
            holder !== el &&
            holder === range.endContainer.parentElement &&
            style.textOverflow === "ellipsis" &&
            style.overflowX === "hidden" &&
            style.whiteSpace === "nowrap" &&
            hb.right <= box.right + 0.5 &&
            hb.width >= box.width - 1;
          if (ends) ellipsized.push(m[0]);
          else faults.push(`cut without "…": "${m[0]}" in "${text}"`);
        }
      }
      const chip = el.closest("[title]");
      const whole = text.replace(/^↳ /u, "").split(" · ")[0]!;
      if (!(chip?.getAttribute("title") ?? "").includes(whole)) faults.push(`no whole title on hover: "${text}"`);
    }
    return { faults, ellipsized };
  });
}

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} the week breaks titles between words, ends a word too wide in "…" and shows the whole title on hover and in the detail`, async ({
    page,
    shell,
  }) => {
    const day = 86_400;
    const base = sample.range.events[0]!;
    const events = [
      ...sample.range.events,
      { ...base, id: "w1", title: "Zahnarzt appointment", start: FIXED_NOW - 4 * day, end: FIXED_NOW - 4 * day + 3600, location: null, notes: null },
      { ...base, id: "w2", title: "Quarterly review", start: FIXED_NOW - 3 * day, end: FIXED_NOW - 3 * day + 3600, location: null, notes: null },
      { ...base, id: "w3", title: "Besprechung Projektplanung", start: FIXED_NOW - 2 * day, end: FIXED_NOW - 2 * day + 3600, location: null, notes: null },
    ];
    await page.setViewportSize(size);
    await openCalendar(page, shell, { calendar_range: { ...sample.range, events } });
    await page.getByRole("tab", { name: "Week" }).click();
    await expect(page.locator(".sc-calendar.week .sc-cell")).toHaveCount(7);
    const { faults, ellipsized } = await weekWords(page);
    expect(faults).toEqual([]);
    // The narrow columns do cut a long word here, so the "…" is what was checked.
    if (size.width === 800) expect(ellipsized).toContain("Projektplanung");
    // A done reminder's words are still struck through, each one.
    const done = page.locator('[data-day="2026-03-27"] .sc-chip-rem.done .sc-word');
    await expect(done).toHaveText(["Water", "plants"]);
    for (const word of await done.all()) await expect(word).toHaveCSS("text-decoration-line", "line-through");
    // A promise's tick keeps its size beside a title longer than its column.
    expect(await page.locator('[data-day="2026-03-29"] .sc-chip-prom svg').evaluate((el) => el.getBoundingClientRect().width)).toBeCloseTo(11, 0);
    const chip = page.locator('[data-day="2026-03-25"]').getByRole("button", { name: /Besprechung Projektplanung/ });
    await expect(chip).toHaveAttribute("title", /^Besprechung Projektplanung · /);
    await chip.click();
    await expect(page.locator(".sc-rail-detail").getByText("Besprechung Projektplanung", { exact: true })).toBeVisible();
    await checkState(page, `calendar-week-words-${size.width}`);
  });
}

test("turning the Reminders layer off takes the Reminders read error with it", async ({ page, shell }) => {
  await openCalendar(page, shell, {
    calendar_range: { events: sample.range.events, reminders: sample.range.reminders, calendarError: null, remindersError: "database is locked" },
  });
  const notice = page.getByRole("alert").filter({ hasText: "Reminders:" });
  const layer = page.getByRole("button", { name: "Reminders", exact: true });
  await expect(notice).toContainText("Reminders: database is locked");
  await layer.click();
  await expect(layer).toHaveAttribute("aria-pressed", "false");
  await expect(page.locator(".sc-read-error")).toHaveCount(0);
  await layer.click();
  await expect(notice).toContainText("Reminders: database is locked");

  // With both failing, only the calendar's line stays while reminders are off.
  await shell.setReply("calendar_range", { events: [], reminders: sample.range.reminders, calendarError: "The calendar reader stopped", remindersError: "database is locked" });
  await page.locator(".sc-read-error").getByRole("button", { name: "Retry" }).click();
  await expect(page.locator(".sc-read-error")).toContainText("Calendar: The calendar reader stopped");
  await layer.click();
  await expect(page.locator(".sc-read-error")).toContainText("Calendar: The calendar reader stopped");
  await expect(page.locator(".sc-read-error")).not.toContainText("Reminders");
  await checkState(page, "calendar-reminders-off-error");
});
