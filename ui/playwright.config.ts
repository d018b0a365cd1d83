import { availableParallelism } from "node:os";
import { defineConfig } from "@playwright/test";

// Each worker is a browser of several busy processes: half the processors, two to four of them
// (four on a 2-core machine starved tests past their time limits).
const workers = process.env.UI_WORKERS
  ? Number(process.env.UI_WORKERS)
  : Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2)));

// Debian's chromium, never a downloaded browser; the window's size; zone and locale pinned.
export default defineConfig({
  testDir: "tests/browser",
  globalSetup: "./tests/support/global-setup.mjs",
  fullyParallel: true,
  workers,
  forbidOnly: true,
  retries: 0,
  reporter: [["list"]],
  // Generous: axe takes seconds per state on a busy machine.
  timeout: 120_000,
  expect: { timeout: 15_000 },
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
