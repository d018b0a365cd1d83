import { test, expect } from "../../support/test";

test("without the shell the chat answers from sample data", async ({ page, shell }) => {
  await shell.open({ inShell: false });
  await expect(page.getByText("Browser preview · sample data")).toBeVisible();
  await page.getByRole("button", { name: /New conversation/ }).click();
  await page.getByRole("button", { name: "What's the latest with Ana Lima?" }).click();
  await expect(page.locator(".turn .answer-text")).toContainText("Want me to add a reminder");
  await expect(page.getByRole("button", { name: "Add to Reminders" })).toBeVisible();
  await expect(page.getByRole("button", { name: "When do we fly back?" })).toBeVisible();
  await page.getByRole("button", { name: "Add to Reminders" }).click();
  await page.getByRole("dialog", { name: "Add to Reminders" }).getByRole("button", { name: "Add", exact: true }).click();
  await expect(page.getByText("Added to Reminders → Quillet.")).toBeVisible();
});

test("deeper answers, routes through a cloud and reasoning", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open({
    replies: {
      ai_status: {
        os: "15.2",
        apple: { available: true, whyNot: null, reason: null },
        privateCloud: { available: true, whyNot: null, reason: null },
        privateCloudLimitReached: false,
        privateCloudLimitNear: false,
        plan: { engine: "apple", deeper: true, autoPrivateCloud: false, notice: null },
        settings: { choice: "apple", autoPrivateCloud: false, privateCloudConsent: false },
      },
    } as never,
  });
  await page.getByRole("button", { name: /New conversation/ }).click();
  await expect(page.getByText("Answers by Apple's on-device model. Runs entirely on this Mac")).toBeVisible();
  const box = page.getByRole("textbox", { name: "Question" });
  await box.fill("deep?");
  await box.press("Enter");
  expect((await shell.calls("ask"))[0]!.args.engine).toBe("apple");
  await shell.play([
    { event: "sources", data: { hits: [] } },
    { event: "thinking", data: { text: "  Let me see.  " } },
  ]);
  await expect(page.getByText("Thinking…")).toBeVisible();
  await shell.play([
    { event: "route", data: { engine: "apple", label: null, shared: 0, note: "private" } },
    { event: "notice", data: { text: "Answered on this Mac." } },
    { event: "token", data: { text: "Yes." } },
    { event: "done", data: { timings: { predicted_per_second: 30.4 }, stopped: false } },
    { reply: null },
  ]);
  await expect(page.getByText("Reasoned")).toBeVisible();
  await expect(page.getByText("Answered on this Mac.")).toBeVisible();
  const tag = page.locator(".route-tag");
  await expect(tag).toHaveText("On this Mac");
  await expect(tag).toHaveAttribute("title", "Some matches are private, so Apple's on-device model answered and nothing left this Mac.");
  await expect(page.locator(".action-row .meta")).toHaveText(/^On this Mac · \d+\.\d s · 30 tok\/s$/);
  const deeper = page.getByRole("button", { name: "Deeper answer" });
  await expect(deeper).toHaveAttribute("title", "Ask again with Apple Private Cloud, which can read more of your sources");
  await deeper.click();
  await expect(page.getByText("Answered on this Mac.")).toHaveCount(0);
  await expect(page.getByText("Reasoned")).toHaveCount(0);
  const asks = await shell.calls("ask");
  expect(asks[1]!.args).toMatchObject({ question: "deep?", engine: "privateCloud", history: [] });
  await shell.play([
    { event: "sources", data: { hits: [] } },
    { event: "route", data: { engine: "privateCloud", label: null, shared: 2, note: "partial" } },
    { event: "token", data: { text: "Deeper." } },
  ]);
  await shell.finish();
  await expect(page.locator(".route-tag")).toHaveText("Apple Private Cloud · 2 shared");
  await expect(page.getByRole("button", { name: "Deeper answer" })).toHaveCount(0);
});

test("the answer-engine notice: its actions, dismissing it, and a blocking one that stays", async ({ page, shell }) => {
  const status = (blocking: boolean) => ({
    os: "15.0",
    apple: { available: false, whyNot: "Turn on Apple Intelligence.", reason: "off" },
    privateCloud: { available: false, whyNot: null, reason: null },
    privateCloudLimitReached: false,
    privateCloudLimitNear: false,
    plan: {
      engine: blocking ? null : "local",
      deeper: false,
      autoPrivateCloud: false,
      notice: {
        kind: "appleUnavailable",
        text: "Apple Intelligence is off.",
        actions: [
          { id: "turnOnAppleIntelligence", label: "Turn it on" },
          { id: "retry", label: "Check again" },
        ],
        blocking,
      },
    },
    settings: { choice: null, autoPrivateCloud: false, privateCloudConsent: false },
  });
  await shell.open({ replies: { ai_status: status(false) } as never });
  await page.getByRole("button", { name: /New conversation/ }).click();
  await expect(page.getByText("Apple Intelligence is off.")).toBeVisible();
  await page.getByRole("button", { name: "Turn it on" }).click();
  await expect.poll(async () => (await shell.calls("open_system_settings")).map((c) => c.args)).toEqual([{ pane: "appleIntelligence" }]);
  const before = (await shell.calls("ai_status")).length;
  await page.getByRole("button", { name: "Check again" }).click();
  await expect.poll(async () => (await shell.calls("ai_status")).slice(before).map((c) => c.args)).toContainEqual({ refresh: true });
  await page.getByRole("button", { name: "Dismiss" }).click();
  await expect(page.getByText("Apple Intelligence is off.")).toHaveCount(0);

  // A blocking notice shows although the last one was dismissed, and cannot be dismissed.
  await shell.setReply("ai_status", status(true));
  await page.evaluate(() => (window as any).__FAKE__.emit("chat-model", { state: "ready", memoryGb: 32, downloaded: 0, total: 0, error: null, external: false }));
  await expect(page.getByText("Apple Intelligence is off.")).toBeVisible();
  await expect(page.getByRole("button", { name: "Dismiss" })).toHaveCount(0);
  await expect(page.getByText("Search runs entirely on this Mac")).toBeVisible();
});
