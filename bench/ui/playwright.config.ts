// The interface's speed bench: run from ui/ with
//   NODE_PATH=node_modules npx playwright test -c ../bench/ui/playwright.config.ts
// after "npx vite build". It prints figures; it asserts nothing about time.
export default {
  testDir: ".",
  testMatch: "*.bench.ts",
  globalSetup: "../../ui/tests/support/global-setup.mjs",
  workers: 1,
  timeout: 600_000,
  reporter: [["list"]],
  outputDir: "../../build/ui-bench-results",
  use: {
    browserName: "chromium",
    viewport: { width: 1100, height: 760 },
    timezoneId: "Europe/Berlin",
    locale: "en-US",
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
    },
  },
};
