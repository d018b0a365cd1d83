// The accessibility check of one state: no serious or critical violation, except colour
// contrast on the palette's own pairs that fall below 4.5 : 1 (kept by decision).
import AxeBuilder from "@axe-core/playwright";
import { expect, type Page } from "@playwright/test";

/** Text colours of the palette that fall below 4.5 : 1 on the light surfaces. */
export const PALETTE_LOW_CONTRAST = new Set(["#8a837b", "#16a34a", "#dc2626"]);

/** Waits for the page's finite animations (a step sliding in, a panel fading) to end, so that
 * colours are read at rest and not half-way through a fade. */
export async function settleAnimations(page: Page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
}

export async function checkAxe(page: Page, state: string) {
  await settleAnimations(page);
  const results = await new AxeBuilder({ page }).analyze();
  const problems: string[] = [];
  for (const v of results.violations) {
    if (v.impact !== "serious" && v.impact !== "critical") continue;
    for (const node of v.nodes) {
      if (v.id === "color-contrast") {
        const data = (node.any[0]?.data ?? {}) as { fgColor?: string };
        if (data.fgColor && PALETTE_LOW_CONTRAST.has(data.fgColor.toLowerCase())) continue;
      }
      problems.push(`${v.id} (${v.impact}): ${node.target.join(" ")} — ${node.failureSummary ?? ""}`);
    }
  }
  expect(problems, `axe on ${state}`).toEqual([]);
}
