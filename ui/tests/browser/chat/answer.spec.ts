import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { answerScript, hits } from "../../fixtures/chat";
import type { Page } from "@playwright/test";

async function newChat(page: Page) {
  await page.getByRole("button", { name: /New conversation/ }).click();
  await expect(page.getByRole("heading", { name: "New conversation", level: 1 })).toBeVisible();
}

async function ask(page: Page, question: string) {
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill(question);
  await box.press("Enter");
}

test("one answer from its sources through the caret to done, with action card and follow-ups", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({
    replies: { suggest_action: { kind: "reminder", title: "Pack the adapter", due: "2026-03-13", notes: null } },
  });
  await newChat(page);
  await checkState(page, "chat-empty");
  await ask(page, "  When do I fly to Lisbon?  ");
  await expect(page.getByText("Reading your sources…")).toBeVisible();
  await expect(page.getByRole("button", { name: "Stop (Esc)" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "When do I fly to Lisbon?", level: 1 })).toBeVisible();

  const [askCall] = await shell.calls("ask");
  expect(askCall!.args).toEqual({
    question: "When do I fly to Lisbon?",
    k: 4,
    think: false,
    history: [],
    scope: {},
    engine: "local",
    conversation: expect.any(String),
    onEvent: "[channel]",
  });

  await shell.play(answerScript.slice(0, 3));
  const turn = page.locator(".turn").last();
  await expect(turn.locator(".answer-text strong")).toHaveText("14 March");
  await expect(turn.locator(".caret")).toHaveCount(1);
  await checkState(page, "chat-streaming");

  await shell.play(answerScript.slice(3));
  await shell.finish();
  await expect(turn.locator(".caret")).toHaveCount(0);
  await expect(turn.getByText("Stop (Esc)")).toHaveCount(0);
  await expect(turn.locator(".answer-text li")).toHaveText(["Hotel near Alfama 3", "Ana gets the tram pass 2"]);
  await expect(turn.getByRole("button", { name: "Add to Reminders" })).toBeVisible();
  await expect(turn.getByText("Pack the adapter")).toBeVisible();
  await expect(turn.getByRole("button", { name: "When do we fly back?" })).toBeVisible();

  const action = await shell.calls("suggest_action");
  expect(action.map((c) => c.args)).toEqual([
    { question: "When do I fly to Lisbon?", answer: expect.stringContaining("You fly to Lisbon"), engine: "local" },
  ]);
  const follow = await shell.calls("suggest_followups");
  expect(follow[0]!.args.sources).toEqual(["Lisbon trip", "Ana Lima", "Your booking"]);

  // Sources: the toggle, then a citation that opens, highlights and scrolls to its card.
  await expect(turn.locator(".sources-toggle")).toContainText("3 sources");
  await expect(turn.locator(".sources-toggle")).toContainText("Lisbon trip, Ana Lima, Your booking");
  const cite = turn.locator(".cite", { hasText: "3" }).first();
  await expect(cite).toHaveAttribute("title", "Your booking");
  await cite.click();
  const card3 = turn.locator(".source-card[data-number='3']");
  await expect(card3).toHaveClass(/highlighted/);
  await expect(card3).toBeInViewport();
  await expect(card3.locator(".source-match")).toHaveText("0%");
  await checkState(page, "chat-finished-sources");
  await page.clock.runFor(1700);
  await expect(card3).not.toHaveClass(/highlighted/);

  // A chat card shows its last three messages and a link to all five.
  const card2 = turn.locator(".source-card[data-number='2']");
  await expect(card2.locator(".bubble")).toHaveCount(3);
  await card2.getByRole("button", { name: "Show all 5 messages" }).click();
  await expect(card2.locator(".bubble")).toHaveCount(5);
  await card2.getByRole("button", { name: "Open WhatsApp" }).click();
  await expect.poll(async () => (await shell.calls("open_note")).map((c) => c.args)).toEqual([{ path: "whatsapp/ana/2026-12" }]);
  await expect(turn.locator(".source-card[data-number='1'] .source-sub")).toHaveText("lisbon.md");

  // People chips, from the chat passage only.
  await expect(turn.locator(".person-chip")).toHaveText(["ALAna Lima", "YBYour booking"]);
  await turn.getByTitle("Open Ana Lima").click();
  await expect(page.getByRole("heading", { name: "People", level: 1 })).toBeVisible();
  expect((await shell.calls("people_list")).map((c) => c.args)).toEqual([{ query: "" }]);
});

test("copy answer leaves out the citations", async ({ page, shell, context }) => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.clock.install();
  await shell.open();
  await newChat(page);
  await ask(page, "Lisbon?");
  await shell.play(answerScript);
  await shell.finish();
  await page.getByRole("button", { name: "Copy answer" }).click();
  await expect(page.locator(".action-row .lucide-check")).toHaveCount(1);
  const text = await page.evaluate(() => navigator.clipboard.readText());
  expect(text).toBe("You fly to Lisbon on **14 March**.\n\n- Hotel near Alfama\n- Ana gets the tram pass");
  await page.clock.runFor(1500);
  await expect(page.locator(".action-row .lucide-check")).toHaveCount(0);
});

test("Stop and Esc end the question as stopped, without follow-up calls", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open();
  await newChat(page);
  await ask(page, "First");
  await shell.play(answerScript.slice(0, 3));
  await page.getByRole("button", { name: "Stop (Esc)" }).click();
  expect(await shell.calls("cancel_ask")).toHaveLength(1);
  await shell.finish(true);
  await expect(page.getByText("Stopped.")).toBeVisible();
  await expect(page.getByText("Thinking of follow-ups…")).toHaveCount(0);

  await ask(page, "Second");
  await shell.play(answerScript.slice(0, 2));
  await page.keyboard.press("Escape");
  expect(await shell.calls("cancel_ask")).toHaveLength(2);
  await shell.finish(true);
  await expect(page.getByText("Stopped.")).toHaveCount(2);
  expect(await shell.calls("suggest_action")).toHaveLength(0);
  expect(await shell.calls("suggest_followups")).toHaveLength(0);
  // The second question's history holds the stopped first turn with its text.
  const asks = await shell.calls("ask");
  expect(asks[1]!.args.history).toEqual([{ question: "First", answer: "You fly to Lisbon on **14 March** [1].", shared: false }]);
});

test("share and consent bars are answered with the request number and go at once", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open();
  await shell.hold("confirm_share");
  await newChat(page);
  await ask(page, "Share?");
  await shell.play([
    { event: "sources", data: { hits: hits.slice(0, 1) } },
    { event: "confirmShare", data: { request: 42, count: 1, label: "Claude · sonnet-4" } },
  ]);
  await expect(page.getByText("Share 1 passage with Claude?")).toBeVisible();
  await checkState(page, "chat-share-bar");
  await page.getByRole("button", { name: "Share", exact: true }).click();
  await expect(page.locator(".share-bar")).toHaveCount(0);
  await shell.play([{ event: "consent", data: { request: 43 } }]);
  await expect(page.getByText("Apple Private Cloud: Apple can't see or store your data, but it does leave this Mac.")).toBeVisible();
  await checkState(page, "chat-consent-bar");
  await page.getByRole("button", { name: "Keep on Mac" }).click();
  await expect(page.locator(".share-bar")).toHaveCount(0);
  expect((await shell.calls("confirm_share")).map((c) => c.args)).toEqual([
    { request: 42, decision: "share" },
    { request: 43, decision: "local" },
  ]);
  await shell.finish();
});

test("a call failing after some events shows the error, its hint and Try again", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open();
  await newChat(page);
  await ask(page, "Will it fail?");
  await shell.play([
    { event: "sources", data: { hits } },
    { event: "token", data: { text: "Partly" } },
    { fail: "error sending request for url (http://127.0.0.1:8080/completion)" },
  ]);
  await expect(page.getByText("Something went wrong.")).toBeVisible();
  await expect(page.getByText("The local chat model isn't running. Set it up in Settings, or switch to a cloud model.")).toBeVisible();
  await checkState(page, "chat-error");
  await page.getByRole("button", { name: "Try again" }).click();
  await expect(page.getByText("Reading your sources…")).toBeVisible();
  await expect(page.getByText("Something went wrong.")).toHaveCount(0);
  const asks = await shell.calls("ask");
  expect(asks).toHaveLength(2);
  expect(asks[1]!.args.question).toBe("Will it fail?");
  await shell.finish();
});

test("a Search turn lists its matches and can ask for an answer from them", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open();
  await newChat(page);
  await page.getByRole("tab", { name: "Search" }).click();
  await expect(page.getByRole("textbox", { name: "Question" })).toHaveAttribute("placeholder", "Search everything…");
  await ask(page, "lisbon");
  await expect(page.getByText("3 matches")).toBeVisible();
  expect((await shell.calls("search")).map((c) => c.args)).toEqual([{ query: "lisbon", k: 8, scope: {} }]);
  await expect(page.locator(".turn .tag")).toHaveText("Search");
  await expect(page.locator(".source-card .source-badge")).toHaveCount(0);
  await page.getByRole("button", { name: "Get an answer from these instead" }).click();
  const asks = await shell.calls("ask");
  expect(asks[0]!.args).toMatchObject({ question: "lisbon", history: [] });
  await shell.finish();
});

test("a white-space question sends nothing; a second question while one runs is ignored", async ({ page, shell }) => {
  await shell.open();
  await newChat(page);
  await ask(page, "   ");
  await ask(page, "one");
  await ask(page, "two");
  expect(await shell.calls("ask")).toHaveLength(1);
  await shell.finish();
});
