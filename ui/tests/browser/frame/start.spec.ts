import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";

test("start sequence: statuses, listeners, health poll and the preferences sent when the back end holds none", async ({ page, shell }) => {
  await page.clock.install();
  await shell.open();
  await expect(page.getByRole("heading", { name: "Today", level: 1 })).toBeVisible();
  await expect(page.getByTestId("footer-status")).toHaveText("Up to date · 2 sources");
  const cmds = (await shell.calls()).map((c) => c.cmd);
  for (const c of ["profile_get", "index_status", "cloud_status", "ai_status", "llm_health", "extraction_status", "promises_list"]) {
    expect(cmds).toContain(c);
  }
  const ai = await shell.calls("ai_status");
  expect(ai.map((c) => c.args)).toEqual(expect.arrayContaining([{ refresh: true }, { refresh: false }]));
  const prefsSet = await shell.calls("prefs_set");
  expect(prefsSet).toHaveLength(1);
  expect(prefsSet[0]!.args.prefs).toMatchObject({ app: { think: false, sidebar: true, useCloud: false } });
  expect(await shell.themes()).toEqual([null]);
  await checkState(page, "frame-today");
});
