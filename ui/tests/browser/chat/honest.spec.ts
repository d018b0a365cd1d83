// Outside text drawn honestly: control characters dropped, names and titles isolated so a
// direction override cannot reorder what follows them, and a note's excerpt cut at a whole line,
// its heading without "#", its highlight ring inside the card. Dark tick boxes in the theme.
import type { Locator, Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { go, openAt, passDone, sample } from "../screens/helpers";

const RLO = "\u202e";

/** The following element starts at or after the end of the isolated one, on the same line. */
async function staysAfter(first: Locator, next: Locator) {
  const a = (await first.boundingBox())!;
  const b = (await next.boundingBox())!;
  expect(b.x + 0.5, "what follows a name is drawn after it").toBeGreaterThanOrEqual(a.x + a.width);
}

async function ask(page: Page) {
  await page.getByRole("button", { name: /New conversation/ }).click();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("Where is the spare key?");
  await box.press("Enter");
}

const note = {
  chunkId: 1,
  path: `/notes/invoice${RLO}txt.exe`,
  source: "notes",
  title: "Keys",
  heading: "",
  content: "# Spare key\nUnder the blue pot by the door.\nThe second one is with Ana.\nAsk before you take it.\nA fifth line.\nA sixth line.",
  distance: 0.2,
  timestamp: null,
};

for (const width of [1100, 700]) {
  test(`at ${width} px: a streamed answer without controls, and a note's card cut at a whole line`, async ({ page, shell }) => {
    await page.setViewportSize({ width, height: 760 });
    await shell.open({ replies: { suggest_followups: [], suggest_action: null } as never });
    if (width < 760) await page.getByTestId("scrim").click({ position: { x: 600, y: 300 } }).catch(() => undefined);
    if (width < 760) await page.getByRole("button", { name: /^Show sidebar/ }).click();
    await ask(page);
    await shell.play([
      { event: "sources", data: { hits: [note] } },
      { event: "route", data: { engine: "local", label: null, shared: 0, note: null } },
      { event: "token", data: { text: "Under the pot\u0007 by the door\u001b[0m [1]." } },
    ]);
    await shell.finish();
    const turn = page.locator(".turn").last();
    await expect(turn.locator(".answer-text")).toHaveText("Under the pot by the door[0m 1.");
    expect(await turn.locator(".answer-text").evaluate((el) => /[\u0000-\u0008\u000b-\u001f]/.test(el.textContent ?? ""))).toBe(false);

    await turn.locator(".cite").first().click();
    const card = turn.locator(".source-card[data-number='1']");
    await expect(card).toHaveClass(/highlighted/);
    // The ring is drawn inside the card's own box, where no scrolling area can clip it.
    const ring = await card.evaluate((el) => {
      const s = getComputedStyle(el);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), offset: parseFloat(s.outlineOffset), shadow: s.boxShadow };
    });
    expect(ring.style).toBe("solid");
    expect(ring.width + ring.offset).toBeLessThanOrEqual(0);
    expect(ring.shadow).toBe("none");

    const body = card.locator(".source-body");
    await expect(body).toHaveText(/^Spare key\nUnder the blue pot/);
    // Three whole lines and nothing of the fourth: the box is a whole number of lines high.
    const lines = await body.evaluate((el) => {
      const s = getComputedStyle(el);
      const inner = el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
      return { lines: el.clientHeight / parseFloat(s.lineHeight), inner: inner / parseFloat(s.lineHeight), cut: el.scrollHeight > el.clientHeight };
    });
    expect(lines.cut).toBe(true);
    expect(lines.lines).toBeCloseTo(3, 2);
    // The file name with an override is isolated: it cannot reach past its own box.
    await expect(card.locator(".source-sub")).toHaveCSS("unicode-bidi", "isolate");
    await checkState(page, `honest-answer-${width}`);
  });
}

test("names and titles with a right-to-left override stay in their place; dark tick boxes", async ({ page, shell }) => {
  const promise = { ...sample.promisesThem[0]!, text: `Pay invoice${RLO}txt.exe`, quote: "Sure, this week", due: null };
  await openAt(page, shell, { extraction_status: passDone, promises_list: [promise], reminders_auto: false });
  await go(page, "Promises");
  await page.getByRole("tab", { name: "Waiting on others" }).click();
  const row = page.locator(".sc-promise").first();
  const text = row.locator(".sc-promise-text > span").first();
  await expect(text).toHaveText(`Pay invoice${RLO}txt.exe`);
  await staysAfter(text, row.locator(".sc-quote"));
  for (const selector of [".conv-title", ".sc-chip-text", ".sc-person-name", ".source-title"]) {
    const isolated = await page.evaluate((sel) => {
      const probe = document.createElement("span");
      probe.className = sel.slice(1);
      document.body.append(probe);
      const v = getComputedStyle(probe).unicodeBidi;
      probe.remove();
      return v;
    }, selector);
    expect(isolated, selector).toBe("isolate");
  }

  // Tick boxes in the dark theme are the page's own, not the engine's white ones.
  await page.emulateMedia({ colorScheme: "dark" });
  const boxes = page.locator('input[type="checkbox"]');
  expect(await boxes.count()).toBeGreaterThan(1);
  for (const box of await boxes.all()) {
    const look = await box.evaluate((el) => {
      const s = getComputedStyle(el);
      return { appearance: s.appearance, background: s.backgroundColor };
    });
    expect(look.appearance).toBe("none");
    expect(look.background).not.toBe("rgb(255, 255, 255)");
  }
  await page.emulateMedia({ colorScheme: "light" });
  await checkState(page, "honest-promises");
});
