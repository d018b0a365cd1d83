import { availableParallelism } from "node:os";
import { defineConfig } from "@playwright/test";

// Each worker is a browser of several busy processes: half the processors, two to four of them
// (four on a 2-core machine starved tests past their time limits).
const workers = process.env.UI_WORKERS
  ? Number(process.env.UI_WORKERS)
  : Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2)));

// The limit of a wait on the page: to show, to answer, to settle (axe takes seconds per state on a
// busy machine). Far beyond what a busy 2-core machine needs, so only a hang reaches it; a passing
// test never waits it out, so its size costs nothing.
const HANG_MS = 300_000;

// Debian's chromium, never a downloaded browser; the window's size; zone and locale pinned.
export default defineConfig({
  testDir: "tests/browser",
  globalSetup: "./tests/support/global-setup.mjs",
  fullyParallel: true,
  workers,
  forbidOnly: true,
  retries: 0,
  reporter: [["list"]],
  // A test is a few such waits: only a hang reaches its limit either.
  timeout: 2 * HANG_MS,
  expect: { timeout: HANG_MS },
  outputDir: process.env.UI_RESULTS_DIR ?? "../build/ui-test-results",
  use: {
    browserName: "chromium",
    viewport: { width: 1100, height: 760 },
    timezoneId: "Europe/Berlin",
    locale: "en-US",
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
    },
    trace: "off",
  },
});
