// A long conversation: only the turns on screen are in the page, yet it opens at its end,
// citations in old turns still scroll to their cards, a running answer is followed while the
// user stays at the end, and a user who scrolled up is left where they are.
import { test, expect } from "../../support/test";
import { hits } from "../../fixtures/chat";
import type { Locator, Page } from "@playwright/test";

const TURNS = 60;

function storedTurn(i: number) {
  const answer =
    `Answer ${i}: the flights are on **14 March** [1] and Ana has the tram pass [2].\n\n` +
    "- Hotel near Alfama [3]\n- Dinner at eight\n- Museum on Sunday\n\n" +
    "A closing line long enough to wrap once or twice in the thread's column, so turns differ in height from the estimate.";
  return {
    id: `t${i}`,
    mode: "ask",
    question: `Question ${i} about the trip?`,
    scope: { kind: "all" },
    think: false,
    engine: "local",
    hits,
    thinking: "",
    answer,
    status: "done",
    startedAt: 1765500000000 + i * 60_000,
    finishedAt: 1765500003000 + i * 60_000,
    followups: [],
  };
}

const storage = {
  "vantel.conversations.v1": JSON.stringify([
    {
      id: "long",
      title: "The long one",
      createdAt: 1765500000000,
      updatedAt: 1765600000000,
      turns: Array.from({ length: TURNS }, (_, i) => storedTurn(i)),
      pinned: false,
    },
  ]),
};

/** Pixels between the thread's view and its end. */
const fromEnd = (page: Page) =>
  page.locator(".thread").evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
const scrollTop = (page: Page) => page.locator(".thread").evaluate((el) => Math.round(el.scrollTop));

async function openLong(page: Page) {
  await page.locator(".conv-title", { hasText: "The long one" }).click();
  await expect(page.getByRole("heading", { name: "The long one", level: 1 })).toBeVisible();
}

/** Scrolls as a user does, with the wheel over the thread, and waits for the thread to settle. */
async function wheel(page: Page, dy: number) {
  const box = (await page.locator(".thread").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, dy);
  let last = -1;
  await expect
    .poll(async () => {
      const now = await scrollTop(page);
      const still = now === last;
      last = now;
      return still;
    })
    .toBe(true);
}

async function scrollToFirstTurn(page: Page): Promise<Locator> {
  const first = page.locator('[data-turn="t0"]');
  await expect
    .poll(async () => {
      await page.locator(".thread").evaluate((el) => el.scrollTo({ top: 0 }));
      return first.count();
    })
    .toBe(1);
  await expect(first.getByText("Question 0 about the trip?")).toBeInViewport();
  return first;
}

test("a long conversation opens at its end with only the turns near the screen in the page", async ({ page, shell }) => {
  await shell.open({ storage });
  await openLong(page);
  const last = page.locator(`[data-turn="t${TURNS - 1}"]`);
  await expect(last.getByText(`Question ${TURNS - 1} about the trip?`)).toBeAttached();
  await expect(last.locator(".action-row")).toBeInViewport();
  await expect.poll(() => fromEnd(page)).toBeLessThanOrEqual(1);
  const drawn = await page.locator(".turn").count();
  expect(drawn).toBeGreaterThan(0);
  expect(drawn).toBeLessThan(15);
  await expect(page.locator('[data-turn="t0"]')).toHaveCount(0);

  // Scrolling to the top brings the first turn into the page, and the last one leaves.
  await scrollToFirstTurn(page);
  await expect(last).toHaveCount(0);
});

test("a citation in an old turn opens, highlights and scrolls to its card, and the thread stays there", async ({ page, shell }) => {
  await shell.open({ storage });
  await openLong(page);
  const first = await scrollToFirstTurn(page);
  await first.locator(".cite", { hasText: "3" }).first().click();
  const card = first.locator(".source-card[data-number='3']");
  await expect(card).toHaveClass(/highlighted/);
  await expect(card).toBeInViewport();
  // The turn grew by its source list: nothing pulled the view back to the end.
  await expect(first.getByText("Question 0 about the trip?")).toHaveCount(1);
  expect(await fromEnd(page)).toBeGreaterThan(5000);
});

test("a running answer is followed at the end; scrolled up, the view stays put; back at the end, it follows again", async ({ page, shell }) => {
  await shell.open({ storage });
  await openLong(page);
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("And the way back?");
  await box.press("Enter");
  await expect(page.locator("[data-turn]").last().getByText("And the way back?")).toBeInViewport();
  const id = await page.locator("[data-turn]").last().getAttribute("data-turn");
  const turn = page.locator(`[data-turn="${id}"]`);
  await shell.play([{ event: "sources", data: { hits } }]);

  const line = (n: number) => ({ event: "token" as const, data: { text: `\n\nLine ${n} of the way back, with a citation [1].` } });
  for (let n = 0; n < 12; n++) {
    await shell.play([line(n)]);
    await expect(turn.getByText(`Line ${n} of the way back`)).toBeInViewport();
    await expect.poll(() => fromEnd(page)).toBeLessThanOrEqual(1);
  }

  // Scrolled up: further text changes nothing on screen.
  await wheel(page, -1500);
  const top = await scrollTop(page);
  const firstShown = await page.evaluate(() => {
    const thread = document.querySelector(".thread")!.getBoundingClientRect();
    const row = [...document.querySelectorAll<HTMLElement>("[data-turn]")].find((t) => t.getBoundingClientRect().bottom > thread.top + 1)!;
    return { id: row.dataset.turn!, y: Math.round(row.getBoundingClientRect().top) };
  });
  for (let n = 12; n < 24; n++) await shell.play([line(n)]);
  // Two frames: the pieces are drawn, laid out and measured.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  expect(await scrollTop(page)).toBe(top);
  const again = page.locator(`[data-turn="${firstShown.id}"]`);
  expect(Math.round((await again.boundingBox())!.y)).toBe(firstShown.y);

  // Back at the end, it follows again.
  await wheel(page, 100_000);
  for (let n = 24; n < 30; n++) await shell.play([line(n)]);
  await expect(turn.getByText("Line 23 of the way back")).toBeAttached();
  await expect(turn.getByText("Line 29 of the way back")).toBeInViewport();
  await expect.poll(() => fromEnd(page)).toBeLessThanOrEqual(1);
  await shell.finish();
});

test("a focused control in an old turn keeps the focus while scrolled out of sight, and Tab goes on from it", async ({ page, shell }) => {
  await shell.open({ storage });
  await openLong(page);
  const first = await scrollToFirstTurn(page);
  const copy = first.getByRole("button", { name: "Copy answer" });
  await copy.focus();
  await page.locator(".thread").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  await expect(page.locator(`[data-turn="t${TURNS - 1}"]`)).toHaveCount(1);
  await expect(copy).toBeFocused();
  // The next control in the page's order is the same turn's "Ask again".
  await page.keyboard.press("Tab");
  await expect(first.getByRole("button", { name: "Ask again" })).toBeFocused();
});
