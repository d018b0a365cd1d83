import { test, expect } from "../../support/test";
import { onboarded, storage } from "./helpers";
import { indexStatus } from "../../fixtures/frame";

const health = (chat: boolean, embed: boolean, cloudOnly = false) => ({ chat, embed, cloudOnly });

const cases = [
  { name: "all well", h: health(true, true), warning: null, footer: "Up to date · 2 sources", dot: "ok" },
  { name: "both servers down", h: health(false, false), warning: "Models offline", footer: "A model server is offline", dot: "bad" },
  {
    name: "chat server down",
    h: health(false, true),
    warning: "Chat model not running · set it up or connect a cloud model",
    footer: "A model server is offline",
    dot: "bad",
  },
  { name: "embedding server down", h: health(true, false), warning: "Embedding model offline", footer: "A model server is offline", dot: "bad" },
];

for (const c of cases) {
  test(`header warning and footer: ${c.name}`, async ({ page, shell }) => {
    await shell.open({ storage: storage([], onboarded), replies: { llm_health: c.h } });
    await expect(page.getByTestId("footer-status")).toHaveText(c.footer);
    await expect(page.getByTestId("footer-dot")).toHaveAttribute("data-dot", c.dot);
    const pill = page.locator(".pill-warning");
    if (c.warning === null) await expect(pill).toHaveCount(0);
    else await expect(pill).toHaveText(c.warning);
  });
}

test("the footer says how many files could not be read instead of Up to date", async ({ page, shell }) => {
  const unread = {
    ...indexStatus,
    failedFiles: [
      { path: "/home/sam/Notes/a.docx", reason: "cannot start \"/opt/quillet/textutil\": No such file or directory" },
      { path: "/home/sam/Notes/b.pdf", reason: "PDF: not a PDF file" },
    ],
  };
  await shell.open({ storage: storage([], onboarded), replies: { index_status: unread } });
  await expect(page.getByTestId("footer-status")).toHaveText("2 files could not be read");
  await shell.emit("index-status", { ...unread, failedFiles: unread.failedFiles.slice(1) });
  await expect(page.getByTestId("footer-status")).toHaveText("1 file could not be read");
  await shell.emit("index-status", { ...unread, failedFiles: [] });
  await expect(page.getByTestId("footer-status")).toHaveText("Up to date · 2 sources");
});

test("a failed health check counts as all servers down", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded), failures: { llm_health: "network: refused" } });
  await expect(page.locator(".pill-warning")).toHaveText("Models offline");
});

test("a plan without an engine asks to choose; the pill opens the settings on models", async ({ page, shell }) => {
  const ai = {
    os: "x",
    apple: { available: false, whyNot: null, reason: null },
    privateCloud: { available: false, whyNot: null, reason: null },
    privateCloudLimitReached: false,
    privateCloudLimitNear: false,
    plan: { engine: null, deeper: false, autoPrivateCloud: false, notice: null },
    settings: { choice: null, autoPrivateCloud: false, privateCloudConsent: false },
  };
  await shell.open({ storage: storage([], onboarded), replies: { ai_status: ai } });
  const pill = page.getByRole("button", { name: "Choose how Quillet answers" });
  await expect(pill).toBeVisible();
  const before = (await shell.calls("ai_status")).length;
  await pill.click();
  await expect.poll(async () => (await shell.calls("ai_status")).length).toBe(before + 1);
  expect((await shell.calls("ai_status")).at(-1)!.args).toEqual({ refresh: true });
});

test("busy footer: progress, 99 % at the total, the bar, and the tooltip's passage count", async ({ page, shell }) => {
  await shell.open({ storage: storage([], onboarded) });
  // The page listens from its start-up on, which has run once the first status is shown.
  await expect(page.getByTestId("footer-status")).toHaveText("Up to date · 2 sources");
  await shell.emit("index-status", { ...indexStatus, state: "indexing", progressDone: 10, progressTotal: 10 });
  await expect(page.getByTestId("footer-status")).toHaveText("Reading new items · 99%");
  await expect(page.locator(".progress-fill")).toHaveAttribute("style", "width: 100%;");
  await expect(page.getByRole("button", { name: /^Settings/ })).toHaveAttribute("title", "140 passages searchable on this Mac");
  await shell.emit("index-status", { ...indexStatus, state: "scanning", progressDone: 0, progressTotal: 0 });
  await expect(page.getByTestId("footer-status")).toHaveText("Reading new items…");
  await expect(page.locator(".progress")).toHaveCount(0);
});
