import { test, expect } from "../../support/test";
import { checkState } from "../../support/screens";
import { go } from "./helpers";

test("the preview draws every screen from its sample data, also in a narrow window", async ({ page, shell }) => {
  await page.setViewportSize({ width: 700, height: 760 });
  await shell.open({ inShell: false });
  await expect(page.getByText("Browser preview · sample data")).toBeVisible();
  // The narrow window lays the sidebar over the screen; hide it to see the screen.
  const hide = page.getByRole("button", { name: "Hide sidebar" });
  const open = async (label: "Calendar" | "People" | "Plans" | "Promises") => {
    await page.getByRole("button", { name: "Show sidebar (⌘\\)" }).first().click();
    await go(page, label);
    if (await hide.isVisible()) await hide.click();
  };
  await expect(page.getByText(/Good (morning|afternoon|evening)/)).toBeVisible();
  if (await hide.isVisible()) await hide.click();
  await checkState(page, "preview-today-narrow");
  await open("Promises");
  await expect(page.locator(".sc-promise").first()).toBeVisible();
  await checkState(page, "preview-promises-narrow");
  await open("People");
  await expect(page.locator(".sc-person-row").first()).toBeVisible();
  await open("Plans");
  await expect(page.getByRole("button", { name: /Lisbon trip/ })).toBeVisible();
  await checkState(page, "preview-plans-narrow");
  await open("Calendar");
  await expect(page.locator(".sc-cell")).not.toHaveCount(0);
});
