// The introduction and How it works laid out at the window's default and a small size: what the
// welcome promises agrees with the dots, and a diagram that wraps never leaves an arrow pointing
// at nothing at the end of a row.
import type { Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import frame from "../../fixtures/frame";
import { dialog } from "./helpers";

const intro = (page: Page) => page.getByRole("dialog", { name: "How Quillet works" });

/** Arrows drawn on another row than the box they point at, named by the diagram. */
function danglingArrows(page: Page) {
  return page.locator(".dg").evaluateAll((diagrams) => {
    const out: string[] = [];
    for (const dg of diagrams) {
      for (const arrow of dg.querySelectorAll(".dg-arrow")) {
        // What the arrow points at: the box drawn after it in the flow.
        const all = [...dg.querySelectorAll(".dg-arrow, .dg-node")];
        const target = all[all.indexOf(arrow) + 1];
        const a = arrow.getBoundingClientRect();
        const t = target?.getBoundingClientRect();
        if (!t || a.bottom <= t.top || t.bottom <= a.top || a.right > t.left + 0.5) {
          out.push(`${dg.getAttribute("aria-label")}: arrow before ${target?.textContent ?? "nothing"}`);
        }
      }
    }
    return out;
  });
}

for (const engine of ["local", "cloud"]) {
  for (const size of [
    { width: 1100, height: 760 },
    { width: 800, height: 600 },
  ]) {
    test(`at ${size.width}×${size.height} with the ${engine} engine the introduction's words agree with its dots and its diagrams keep each arrow with its box`, async ({
      page,
      shell,
    }) => {
      await page.setViewportSize(size);
      const status = frame.replies.ai_status as { plan: object };
      await shell.open({ firstStart: true, replies: { ai_status: { ...status, plan: { ...status.plan, engine } } } });
      const d = intro(page);
      await expect(d.getByRole("heading", { name: "Welcome to Quillet" })).toBeVisible();
      const dots = await d.locator(".intro-dot").count();
      expect(dots).toBe(6);
      // The welcome names no number of steps other than the dots show.
      const welcome = (await d.locator(".intro-muted").textContent()) ?? "";
      const words = ["one", "two", "three", "four", "five", "six", "seven"];
      for (const [i, w] of words.entries()) if (new RegExp(`\\b${w}\\b`, "i").test(welcome)) expect.soft(i + 1, welcome).toBe(dots);
      for (let step = 1; step <= 4; step++) {
        await d.getByRole("button", { name: step === 1 ? "Show me" : "Next" }).click();
        await expect(d.locator(".dg")).toBeVisible();
        expect.soft(await danglingArrows(page)).toEqual([]);
        if (engine === "local") await checkState(page, `intro-step-${step}-${size.width}`);
      }
    });
  }
}

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} How it works keeps each diagram's arrows with their boxes`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await shell.open();
    await page.getByRole("button", { name: /^Settings/ }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "How it works" }).click();
    await expect(dialog(page).locator(".dg")).toHaveCount(4);
    expect(await danglingArrows(page)).toEqual([]);
    await checkState(page, `settings-how-${size.width}`);
  });
}
