// On Linux no screen or settings page speaks of a Mac: every view the sidebar opens and every
// settings page is read whole, its text and its tooltips, with each source off (where the sources
// are described) and the model this build cannot download.
import type { Locator, Page } from "@playwright/test";
import { test, expect } from "../../support/test";
import screens, { briefReply, FIXED_NOW } from "../../fixtures/screens";
import { aiStatuses } from "../../fixtures/settings";
import { indexStatus } from "../../fixtures/frame";
import { PAGE_LIST } from "../../../src/settings/rules";

const MAC = /\bMac\b/;
// The user's own data, which may say anything: the fixtures' reminder titled so.
const DATA = /Old reminder from another Mac/g;

/** What `where` shows and says in its tooltips and labels, once its text has settled. */
async function wordsOf(where: Locator): Promise<string[]> {
  return where.evaluate((root) => {
    const out = [(root as HTMLElement).innerText];
    for (const el of root.querySelectorAll("[title], [aria-label], [placeholder]")) {
      for (const a of ["title", "aria-label", "placeholder"]) {
        const v = el.getAttribute(a);
        if (v) out.push(v);
      }
    }
    return out;
  });
}

async function expectNoMac(where: Locator, name: string) {
  const found = (await wordsOf(where)).map((t) => t.replace(DATA, "")).filter((t) => MAC.test(t));
  expect(found, name).toEqual([]);
}

// Every source the back end knows, each described while it is off.
const SOURCES = [
  ["whatsapp", "WhatsApp"],
  ["imessage", "Messages"],
  ["mail", "Mail"],
  ["calendar", "Calendar"],
  ["reminders", "Reminders"],
] as const;

async function open(page: Page, shell: Parameters<Parameters<typeof test>[1]>[0]["shell"]) {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  const off = { ...indexStatus, sources: SOURCES.map(([id, name]) => ({ id, name, enabled: false, chunks: 0, lastSync: null, error: null })) };
  await shell.open({
    platform: "linux",
    replies: {
      ...screens.replies,
      daily_brief: briefReply,
      ai_status: aiStatuses.linux,
      index_status: off,
      chat_model_status: {
        state: "missing",
        memoryGb: 32,
        downloaded: 0,
        total: 6_577_841_376,
        error: null,
        external: false,
        downloadable: false,
      },
    },
  });
}

test("no view or settings page speaks of a Mac on Linux", async ({ page, shell }) => {
  await open(page, shell);
  const sidebar = page.getByRole("navigation", { name: "Sidebar" });
  // Each view is read once it shows its own heading and has nothing left loading.
  const views: [string, Locator][] = [
    ["Today", page.getByRole("heading", { level: 2 }).first()],
    ["Calendar", page.getByRole("tablist", { name: "Calendar view" })],
    ["People", page.getByRole("heading", { name: "People", level: 2 })],
    ["Plans", page.getByRole("heading", { name: "Plans", level: 2 })],
    ["Promises", page.getByRole("heading", { name: "Promises", level: 2 })],
  ];
  for (const [view, shown] of views) {
    await sidebar.getByRole("button", { name: new RegExp(`^${view}`) }).click();
    await expect(shown).toBeVisible();
    await expect(page.getByText("Loading…")).toHaveCount(0);
    await expectNoMac(page.locator("body"), view);
  }
  await sidebar.getByRole("button", { name: /^New conversation/ }).click();
  await expectNoMac(page.locator("body"), "Ask");

  await page.getByRole("button", { name: /^Settings/ }).click();
  const d = page.getByRole("dialog", { name: "Settings" });
  for (const entry of PAGE_LIST) {
    const nav = page.getByRole("navigation", { name: "Settings pages" });
    await nav.getByRole("button", { name: entry.id === "profile" ? /./ : entry.label, exact: entry.id !== "profile" }).first().click();
    await expectNoMac(d, entry.label);
  }
  // Each source's own page, off.
  const nav = page.getByRole("navigation", { name: "Settings pages" });
  await nav.getByRole("button", { name: "Sources", exact: true }).click();
  for (const [, name] of SOURCES) {
    await d.locator(".set-source-open", { hasText: name }).click();
    await expect(d.getByRole("heading", { name })).toBeVisible();
    await expectNoMac(d, `source ${name}`);
    await nav.getByRole("button", { name: "Sources", exact: true }).click();
  }
});
