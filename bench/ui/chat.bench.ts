// Streaming into a long conversation: time from a piece's delivery to the next paint, the
// longest task, typing latency meanwhile, opening a 200-turn conversation against a one-turn
// one, and the parse time of hostile answers.
import { test } from "@playwright/test";
import { installFakeShell } from "../../ui/tests/support/fake-shell";
import { replies } from "../../ui/tests/fixtures/index";
import { parseBlocks, parseInline } from "../../ui/src/answer/text";

const ANSWER_PARA =
  "Here is what I found about the **trip planning** so far [1]. You agreed with Ana to book the flights by Friday [2, 3].\n\n" +
  "- The hotel near *Alfama* is confirmed for three nights [3]\n- Ben asked about the `tram pass` and the museum tickets [4]\n" +
  "- The budget note says to keep dinners under 40 euros a person [1]\n\n1. Book flights\n2. Confirm the hotel\n3. Share the plan with Ana [2]\n\n";

function hit(i: number) {
  return {
    chunkId: i,
    path: i % 2 ? `whatsapp/chat-${i}/2026-12` : `/Users/sam/Notes/n${i}.md`,
    source: i % 2 ? "whatsapp" : "notes",
    title: `Note ${i}`,
    heading: i % 2 ? `Chat with Person ${i} · Dec 1` : `Heading ${i}`,
    content: "[9:14] Ana: Did you book?\n[9:15] Me: Yes\n[9:16] Ana: Great\n[9:17] Me: 14 March",
    distance: 0.2,
    timestamp: i % 2 ? 1765530000 : null,
  };
}

function turn(i: number) {
  const answer = (ANSWER_PARA + ANSWER_PARA + ANSWER_PARA).slice(0, 1500);
  return {
    id: `t${i}`,
    mode: "ask",
    question: `Question number ${i} about the trip?`,
    scope: { kind: "all" },
    think: i % 5 === 0,
    engine: "local",
    hits: [hit(1), hit(2), hit(3), hit(4)],
    thinking: i % 5 === 0 ? "" : "",
    answer,
    status: "done",
    startedAt: 1765500000000 + i * 60000,
    finishedAt: 1765500003000 + i * 60000,
    followups: i === 199 ? ["Next?"] : undefined,
  };
}

function conversations() {
  const list = [];
  const now = Date.now();
  list.push({ id: "big", title: "The long one", createdAt: now - 1e6, updatedAt: now, turns: Array.from({ length: 200 }, (_, i) => turn(i)), pinned: false });
  list.push({ id: "small", title: "The short one", createdAt: now - 1e6, updatedAt: now - 1000, turns: [turn(0)], pinned: false });
  for (let i = 0; i < 198; i++) {
    list.push({ id: `c${i}`, title: `Conversation ${i}`, createdAt: now - 2e6, updatedAt: now - 5000 - i * 1000, turns: [turn(i)], pinned: false });
  }
  return list;
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] ?? NaN;
};
const ms = (x: number) => `${x.toFixed(1)} ms`;

test("chat speed", async ({ page }) => {
  const base = process.env.QUILLET_UI_BASE!;
  const storage = {
    "vantel.conversations.v1": JSON.stringify(conversations()),
    "vantel.prefs.v2": JSON.stringify({ app: { onboarded: true } }),
  };
  await page.addInitScript(installFakeShell, { replies: replies as Record<string, unknown>, storage });
  await page.addInitScript(() => {
    const w = window as unknown as { __LONG__: number[] };
    w.__LONG__ = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) w.__LONG__.push(e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(base);
  await page.locator(".conv-title", { hasText: "The short one" }).waitFor();

  // Opening: click to the paint after the last turn is in the page with the thread at its end
  // (the thread draws only the turns on screen, so counting turns would never reach 200).
  const open = async (title: string, lastTurn: string) => {
    await page.getByRole("button", { name: "Today" }).click();
    return page.evaluate(
      ([t, last]) =>
        new Promise<number>((done) => {
          const row = [...document.querySelectorAll(".conv-title")].find((e) => e.textContent === t) as HTMLElement;
          const start = performance.now();
          row.click();
          const check = () => {
            const thread = document.querySelector(".thread");
            const atEnd = thread !== null && thread.scrollHeight - thread.scrollTop - thread.clientHeight < 2;
            if (atEnd && document.querySelector(`[data-turn="${last}"]`)) requestAnimationFrame(() => done(performance.now() - start));
            else requestAnimationFrame(check);
          };
          check();
        }),
      [title, lastTurn] as const,
    );
  };
  const small = [];
  const big = [];
  for (let i = 0; i < 3; i++) {
    small.push(await open("The short one", "t0"));
    big.push(await open("The long one", "t199"));
  }

  // Stream 3,000 pieces at 100 a second into a conversation, typing meanwhile: first into the
  // one-turn conversation (the figure the long one is measured against), then the 200-turn one.
  const streamInto = async (title: string) => {
    await page.locator(".conv-title", { hasText: title }).click();
    const box = page.getByRole("textbox", { name: "Question" });
    await box.fill("one more?");
    await box.press("Enter");
    await page.evaluate(() => (window as any).__FAKE__.play([{ event: "sources", data: { hits: [] } }]));
    await page.evaluate(() => ((window as any).__LONG__.length = 0));
    const typing = page.evaluate(
      () =>
        new Promise<number[]>((done) => {
          const out: number[] = [];
          const box = document.querySelector("textarea.composer-input") as HTMLTextAreaElement;
          box.addEventListener("keydown", () => {
            const t = performance.now();
            requestAnimationFrame(() => out.push(performance.now() - t));
          });
          setTimeout(() => done(out), 25_000);
        }),
    );
    const stream = page.evaluate(
      () =>
        new Promise<number[]>((done) => {
          const lat: number[] = [];
          let n = 0;
          const piece = "word **b** [1] ";
          const timer = setInterval(() => {
            const t = performance.now();
            (window as any).__FAKE__.play([{ event: "token", data: { text: n % 40 === 39 ? "\n\n- " : piece } }]);
            requestAnimationFrame(() => lat.push(performance.now() - t));
            if (++n === 3000) {
              clearInterval(timer);
              setTimeout(() => done(lat), 100);
            }
          }, 10);
        }),
    );
    await page.waitForTimeout(500);
    await box.focus();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.type("x");
      await page.waitForTimeout(150);
    }
    const lat = await stream;
    const keys = await typing;
    // The save runs 2 s after the last change while the question runs: let it happen.
    await page.evaluate(() => (window as any).__FAKE__.finish());
    await page.waitForTimeout(2500);
    const longest = await page.evaluate(() => Math.max(0, ...(window as any).__LONG__));
    await box.fill("");
    return { lat, keys, longest };
  };
  const one = await streamInto("The short one");
  const { lat, keys, longest } = await streamInto("The long one");

  // Parse time of the hostile inputs, in this process.
  const hostile = {
    "1 MB answer": `${"word **bold** [1] `code` *em* ".repeat(33)}\n`.repeat(1000),
    "100,000 asterisks": "*".repeat(100_000),
    "100,000 back-ticks": "`".repeat(100_000),
    "100,000 brackets": "[".repeat(100_000),
    "100,000 '[1,'": "[1,".repeat(33_334),
  };
  const parse: string[] = [];
  for (const [name, text] of Object.entries(hostile)) {
    const t = performance.now();
    for (const b of parseBlocks(text)) {
      if (b.kind === "paragraph") b.lines.forEach(parseInline);
    }
    parse.push(`${name}: ${ms(performance.now() - t)}`);
  }

  const lines = [
    `piece to paint (3,000 pieces at 100/s): median ${ms(pct(lat, 50))}, p95 ${ms(pct(lat, 95))}, max ${ms(Math.max(...lat))}`,
    `piece to paint into the one-turn conversation: median ${ms(pct(one.lat, 50))}, p95 ${ms(pct(one.lat, 95))}, max ${ms(Math.max(...one.lat))}; p95 ratio ${(pct(lat, 95) / pct(one.lat, 95)).toFixed(1)}`,
    `longest task during the stream (save included): ${ms(longest)}; one-turn: ${ms(one.longest)}`,
    `key press to paint while streaming: median ${ms(pct(keys, 50))}, p95 ${ms(pct(keys, 95))}, max ${ms(Math.max(0, ...keys))}; one-turn p95 ${ms(pct(one.keys, 95))}`,
    `open the 200-turn conversation: median ${ms(pct(big, 50))}; one-turn: ${ms(pct(small, 50))}; ratio ${(pct(big, 50) / pct(small, 50)).toFixed(1)}`,
    `parse: ${parse.join("; ")}`,
  ];
  console.log(lines.join("\n"));
});
