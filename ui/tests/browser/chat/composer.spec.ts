import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { answerScript, hits } from "../../fixtures/chat";
import type { Page } from "@playwright/test";

async function ask(page: Page, question: string) {
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill(question);
  await box.press("Enter");
}

/** Stands in for another screen's button: hands a question over through the frame. */
async function handOver(page: Page, question: string) {
  await page.evaluate((q) => {
    const el = document.querySelector(".frame") as unknown as Record<string, unknown>;
    const key = Object.keys(el).find((k) => k.startsWith("__reactFiber$"))!;
    type Fiber = { memoizedProps?: { value?: { askFromAnotherScreen?: (q: string) => void } }; return: Fiber | null };
    let f = el[key] as Fiber | null;
    while (f && !f.memoizedProps?.value?.askFromAnotherScreen) f = f.return;
    f!.memoizedProps!.value!.askFromAnotherScreen!(q);
  }, question);
}

test("a question handed over from another view stops the running one and is asked as a new conversation", async ({ page, shell }) => {
  await shell.open();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await page.getByRole("button", { name: /Look in/ }).click();
  await page.getByRole("button", { name: "Documents" }).click();
  await ask(page, "first");
  await shell.play(answerScript.slice(0, 2));
  await page.getByRole("button", { name: "Today" }).click();
  await handOver(page, "What's on today?");
  await expect(page.getByRole("heading", { name: "New conversation", level: 1 })).toBeVisible();
  expect(await shell.calls("cancel_ask")).toHaveLength(1);
  // Asked only once the running question has ended.
  expect(await shell.calls("ask")).toHaveLength(1);
  await shell.finish(true);
  await expect(page.getByRole("heading", { name: "What's on today?", level: 1 })).toBeVisible();
  const asks = await shell.calls("ask");
  expect(asks).toHaveLength(2);
  expect(asks[1]!.args).toMatchObject({ question: "What's on today?", scope: {}, history: [] });
  await expect(page.getByRole("button", { name: "Look in: All sources" })).toBeVisible();
  await shell.finish();
  await expect(page.locator(".conv-title")).toHaveText(["What's on today?", "first"]);
});

test("events reach their own turn while another conversation is open", async ({ page, shell }) => {
  await shell.open();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await ask(page, "older");
  await shell.finish();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await ask(page, "running");
  await page.locator(".conv-title", { hasText: "older" }).click();
  await shell.play(answerScript);
  await shell.finish();
  await page.locator(".conv-title", { hasText: "running" }).click();
  await expect(page.locator(".turn .answer-text")).toContainText("You fly to Lisbon");
  await page.locator(".conv-title", { hasText: "older" }).click();
  await expect(page.locator(".turn .answer-text")).toHaveCount(0);
});

test("follow-ups: only under the last turn; an empty list shows nothing and asks for none; a follow-up carries its history", async ({ page, shell }) => {
  await shell.open();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await ask(page, "one");
  await shell.play(answerScript);
  await shell.play([{ event: "followups", data: { questions: ["Next one?"] } }]);
  await shell.finish();
  await expect(page.getByRole("button", { name: "Next one?" })).toBeVisible();
  expect(await shell.calls("suggest_followups")).toHaveLength(0);
  await expect(page.getByRole("textbox", { name: "Question" })).toHaveAttribute("placeholder", "Ask a follow-up…");
  await page.getByRole("button", { name: "Next one?" }).click();
  const asks = await shell.calls("ask");
  expect(asks[1]!.args.history).toEqual([{ question: "one", answer: expect.stringContaining("You fly"), shared: false }]);
  await shell.play([
    { event: "query", data: { text: "When is the next Lisbon trip?" } },
    { event: "sources", data: { hits } },
    { event: "token", data: { text: "Soon." } },
    { event: "followups", data: { questions: [] } },
  ]);
  await shell.finish();
  await expect(page.getByText("Searched for “When is the next Lisbon trip?”")).toBeVisible();
  await expect(page.getByRole("button", { name: "Next one?" })).toHaveCount(0);
  await expect(page.getByText("Thinking of follow-ups…")).toHaveCount(0);
  expect(await shell.calls("suggest_followups")).toHaveLength(0);

  // An answer without hits gets no follow-ups and no call.
  await ask(page, "three");
  await shell.play([{ event: "sources", data: { hits: [] } }, { event: "token", data: { text: "Nothing is indexed yet." } }]);
  await shell.finish();
  await expect(page.locator(".turn")).toHaveCount(3);
  await expect(page.getByText("Thinking of follow-ups…")).toHaveCount(0);
  expect(await shell.calls("suggest_followups")).toHaveLength(0);
});

test("Look in, Answer with and Reason", async ({ page, shell }) => {
  await shell.open();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await page.getByRole("button", { name: "Look in: All sources" }).click();
  const filter = page.getByRole("textbox", { name: "Find someone…" });
  await expect(filter).toBeFocused();
  await checkState(page, "chat-look-in");
  await filter.fill("zzz");
  await expect(page.getByText("No one matches.")).toBeVisible();
  await filter.fill("BEN");
  await page.locator(".popover .pick", { hasText: "Ben Okafor" }).click();
  await expect(page.getByRole("button", { name: "Look in: Ben Okafor" })).toHaveClass(/on/);
  await ask(page, "hi ben");
  expect((await shell.calls("ask"))[0]!.args.scope).toEqual({ chat: "imessage/ben" });
  await expect(page.locator(".turn .tag")).toHaveText("Ben Okafor");
  await shell.finish();

  // Esc closes the popover and goes no further.
  await page.getByRole("button", { name: "Look in: Ben Okafor" }).click();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("textbox", { name: "Find someone…" })).toHaveCount(0);

  const reason = page.getByRole("button", { name: "Reason" });
  await expect(reason).toHaveAttribute("title", "Let the model reason first: better on hard questions, but several times slower");
  await reason.click();
  await expect(reason).toHaveAttribute("aria-pressed", "true");
  await page.getByRole("button", { name: /Answer with/ }).click();
  const menu = page.getByRole("menu", { name: "Answer with" });
  await expect(menu.getByRole("menuitem", { name: /Apple on-device/ })).toHaveAttribute("aria-disabled", "true");
  await expect(menu.getByRole("menuitem", { name: /Quillet's model/ })).toContainText("On this Mac");
  await checkState(page, "chat-answer-with");
  await menu.getByRole("menuitem", { name: "Connect a cloud model…" }).click();
  await page.keyboard.press("Escape");
  await page.getByRole("tab", { name: "Search" }).click();
  await expect(page.getByRole("button", { name: "Reason" })).toHaveCount(0);
  await expect(page.getByRole("button", { name: /Answer with/ })).toHaveCount(0);
});

test("calendars and reminders lists are not people: neither suggested nor offered in Look in", async ({ page, shell }) => {
  await shell.open({
    replies: {
      list_chats: [
        { prefix: "calendar://Home", name: "Calendar: Home", lastActive: 1765600000, source: "calendar" },
        { prefix: "reminders://Reminders", name: "Reminders: Reminders", lastActive: 1765590000, source: "reminders" },
        { prefix: "whatsapp/ana", name: "Ana Lima", lastActive: 1765530000, source: "whatsapp" },
        { prefix: "imessage/ben", name: "Ben Okafor", lastActive: 1765400000, source: "imessage" },
      ],
    },
  });
  await page.getByRole("button", { name: /New conversation/ }).click();
  await expect(page.getByRole("button", { name: "What's the latest with Ana Lima?" })).toBeVisible();
  await expect(page.getByRole("button", { name: "What did Ben Okafor and I plan recently?" })).toBeVisible();
  await expect(page.getByText(/Calendar: Home|Reminders: Reminders/)).toHaveCount(0);

  await page.getByRole("button", { name: "Look in: All sources" }).click();
  const people = page.locator(".popover .pick-list.people");
  await expect(people.locator(".pick")).toHaveCount(2);
  await expect(people).toContainText("Ana Lima");
  await expect(people).toContainText("Ben Okafor");
  await expect(people).not.toContainText("Calendar");
  await expect(people).not.toContainText("Reminders");
});

test("the empty chat with nothing indexed, and the narrow layout", async ({ page, shell }) => {
  await page.setViewportSize({ width: 700, height: 760 });
  await shell.open({
    replies: {
      index_status: {
        notesDir: null, state: "idle", docs: 0, chunks: 0, sources: [], whatsappEnabled: false, whatsappChunks: 0,
        whatsappLastSync: null, progressDone: 0, progressTotal: 0, currentFile: null, lastError: null, failedFiles: [],
      },
    } as never,
  });
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await page.keyboard.press("Control+n");
  await expect(page.getByRole("heading", { name: "New conversation", level: 1 })).toBeVisible();
  await expect(page.getByText("Nothing is indexed yet. Add a source to get started.")).toBeVisible();
  await expect(page.getByText("↵ send · ⇧↵ new line")).toHaveCount(0);
  await checkState(page, "chat-narrow-empty");
});
