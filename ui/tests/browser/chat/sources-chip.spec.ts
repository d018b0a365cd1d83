// The chip under an answer that opens its sources: one line, whatever the titles beside the count.
import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { hits } from "../../fixtures/chat";

// Notes titled by long headings, as real notes often are.
const four = [
  "Packing list for the long weekend in Portugal",
  "Things to remember before every trip abroad",
  "Lisbon: restaurants, trams and the castle",
  "Travel insurance and the European health card",
].map((heading, i) => ({ ...hits[0]!, chunkId: 20 + i, path: `/home/sam/Notes/trips/${i}.md`, title: `${i}.md`, heading }));

for (const size of [
  { width: 1100, height: 760 },
  { width: 800, height: 600 },
]) {
  test(`at ${size.width}×${size.height} the "4 sources" chip stays on one line`, async ({ page, shell }) => {
    await page.setViewportSize(size);
    await shell.open();
    await page.getByRole("button", { name: /New conversation/ }).click();
    const box = page.getByRole("textbox", { name: "Question" });
    await box.fill("What do I pack for Lisbon?");
    await box.press("Enter");
    await shell.play([
      { event: "sources", data: { hits: four } },
      { event: "route", data: { engine: "local", label: null, shared: 0, note: null } },
      { event: "token", data: { text: "A light jacket [1] and the tram pass [2]." } },
    ]);
    await shell.finish();
    const chip = page.locator(".turn").last().locator(".sources-toggle");
    await expect(chip).toContainText("4 sources");
    const drawn = await chip.evaluate((el) => {
      // The lines an element's own text is drawn on.
      const lines = (e: Element) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
      };
      const count = [...el.querySelectorAll("span")].find((s) => s.textContent === "4 sources")!;
      return { count: lines(count), titles: lines(el.querySelector(".sources-titles")!), height: el.getBoundingClientRect().height };
    });
    expect(drawn.count).toBe(1);
    expect(drawn.titles).toBe(1);
    // One line of 13 px text and the chip's padding.
    expect(drawn.height).toBeLessThan(30);
    await checkState(page, `chat-sources-chip-${size.width}`);
  });
}
