// Shared steps of the screens' browser tests: the pinned clock, opening a view from the sidebar,
// and the recorded invocations of one command.
import type { Page } from "@playwright/test";
import screens, { briefReply, FIXED_NOW, sample } from "../../fixtures/screens";
import type { Shell } from "../../support/test";

export { FIXED_NOW, sample };

/** Installs Playwright's clock at the fixtures' time and opens the page on Today. */
export async function openAt(page: Page, shell: Shell, replies: Record<string, unknown> = {}, failures: Record<string, string> = {}) {
  await page.clock.install({ time: new Date(FIXED_NOW * 1000) });
  // The screens' own replies win over other areas' for the commands both answer.
  await shell.open({ replies: { ...screens.replies, daily_brief: briefReply, ...replies }, failures });
}

export async function go(page: Page, label: "Today" | "Calendar" | "People" | "Plans" | "Promises") {
  await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: new RegExp(`^${label}`) }).click();
}

export async function argsOf(shell: Shell, cmd: string) {
  return (await shell.calls(cmd)).map((c) => c.args);
}

export const firstPass = sample.statusFirstPass;
export const passDone = sample.statusDone;
