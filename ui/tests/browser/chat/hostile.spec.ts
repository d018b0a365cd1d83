// Text from models and other people is drawn as text: nothing in it runs, loads or navigates.
import { test, expect } from "../../support/test";
import type { Page } from "@playwright/test";

const PAYLOADS = [
  `<script>window.__pwned = 1</script>`,
  `<img src=x onerror="window.__pwned = 2">`,
  `<style>body { display: none }</style>`,
  `<a href="javascript:window.__pwned = 3">click</a>`,
  `[link](javascript:window.__pwned=4) ![img](https://evil.example/x.png)`,
  `&lt;b&gt; &amp; &#60;i&#62; &quot;`,
  `<svg onload="window.__pwned = 5"></svg>`,
  `<iframe src="https://evil.example"></iframe>`,
];
const HOSTILE = PAYLOADS.join("\n");

async function sentinel(page: Page) {
  return page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned);
}

test("hostile answers, passages, titles, names and errors are drawn as text", async ({ page, shell }) => {
  await shell.open({
    replies: {
      suggest_action: { kind: "message", personKey: "x", personName: `<img src=x onerror="window.__pwned=6">`, instruction: HOSTILE },
      suggest_followups: [`<script>window.__pwned=7</script>`],
    } as never,
  });
  const start = page.url();
  await page.getByRole("button", { name: /New conversation/ }).click();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill(`<script>window.__pwned=8</script> what?`);
  await box.press("Enter");
  const hit = {
    chunkId: 1,
    path: "javascript:window.__pwned=9",
    source: "whatsapp",
    title: `<b onmouseover="window.__pwned=10">t</b>`,
    heading: `Chat with <img src=x onerror="window.__pwned=11"> · x`,
    content: `[9:00] <script>x</script>: ${PAYLOADS[1]}\n[9:01] Me: ${PAYLOADS[3]}`,
    distance: 0.5,
    timestamp: null,
  };
  await shell.play([
    { event: "sources", data: { hits: [hit] } },
    { event: "route", data: { engine: "cloud", label: `<script>x</script> · m`, shared: 1, note: null } },
    { event: "token", data: { text: `${HOSTILE}\n\n- ${PAYLOADS[4]} [1]` } },
  ]);
  await shell.finish();
  const turn = page.locator(".turn").last();
  await expect(turn.locator(".answer-text")).toContainText(PAYLOADS[0]);
  await expect(turn.locator(".answer-text")).toContainText(PAYLOADS[5]);
  await expect(page.locator(".question-text")).toHaveText(`<script>window.__pwned=8</script> what?`);
  await expect(page.locator(".conv-title").first()).toHaveText(`<script>window.__pwned=8</script> what?`);
  await turn.locator(".sources-toggle").click();
  await expect(turn.locator(".source-title")).toHaveText(`<img src=x onerror="window.__pwned=11">`);
  await expect(turn.locator(".bubble-text").first()).toHaveText(PAYLOADS[1]);
  await expect(turn.locator(".person-chip")).toContainText(`<img src=x onerror="window.__pwned=11">`);
  await expect(turn.locator(".route-tag")).toContainText(`<script>x</script> · 1 shared`);
  await expect(turn.locator(".action-card")).toContainText(`Message <img src=x onerror="window.__pwned=6">`);
  await expect(turn.locator(".followup")).toHaveText(`<script>window.__pwned=7</script>`);
  // Nothing in the drawn text is markup: no element the payloads name was made.
  expect(await page.locator("main script, main img, main iframe, main svg[onload], main a, main style").count()).toBe(0);
  await turn.locator(".source-head").click();
  await turn.locator(".source-card").getByRole("button", { name: "Open WhatsApp" }).click();

  // An error text that is itself markup.
  await page.locator(".followup").click();
  await shell.play([{ fail: `<img src=x onerror="window.__pwned=12">` }]);
  await expect(page.locator(".error-hint")).toHaveText(`<img src=x onerror="window.__pwned=12">`);

  expect(await sentinel(page)).toBeUndefined();
  expect(page.url()).toBe(start);
  expect((await shell.calls("open_note")).map((c) => c.args)).toEqual([{ path: "javascript:window.__pwned=9" }]);
});

test("a 1 MB answer and 100,000-character lines of asterisks, back-ticks and brackets are drawn whole", async ({ page, shell }) => {
  // A megabyte through the parser and the page: minutes on a loaded machine.
  test.slow();
  await shell.open();
  await page.getByRole("button", { name: /New conversation/ }).click();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("big");
  await box.press("Enter");
  const line = "word **bold** [1] `code` *em* ".repeat(33);
  const mega = `${line}\n`.repeat(Math.ceil(1_000_000 / (line.length + 1)));
  const lines = ["*", "`", "[", "[1,", "**a"].map((c) => c.repeat(Math.ceil(100_000 / c.length)));
  await shell.play([
    { event: "sources", data: { hits: [] } },
    { event: "token", data: { text: mega } },
    { event: "token", data: { text: `\n${lines.join("\n\n")}` } },
  ]);
  await shell.finish();
  const answer = page.locator(".answer-text");
  // The megabyte is one paragraph; each long line after a blank line is another.
  await expect(answer.locator("p")).toHaveCount(6);
  const text = await answer.evaluate((el) => el.textContent ?? "");
  expect(text.length).toBeGreaterThan(1_000_000);
  for (const l of lines.slice(0, 2)) expect(text.includes(l)).toBe(true);
  expect(await sentinel(page)).toBeUndefined();
});
