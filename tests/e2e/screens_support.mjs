// What the interface's tests through the real window share: a home folder seeded by
// `seed-store` (other applications' databases and a store with people, promises and a plan), and
// a user's ways through the page — clicking a named control, waiting until the page shows a
// text, saving a screenshot under build/e2e/.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';

import { By } from 'selenium-webdriver';

import { HANG_MS, buildDir, newHome, takeScreenshot, waitFor } from './window_harness.mjs';

// A new home folder under the test's scratch folder, filled by `seed-store` with the
// environment the program gets (its time zone above all). Resolves to the folder and what the
// seed program reported.
export async function seededHome(env, name = 'seeded') {
  const home = newHome(env, name);
  const child = spawn(path.join(buildDir, 'seed-store'), [home, env.vars.VANTEL_EMBED_URL], {
    env: { ...env.vars, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`seed-store failed (${code}): ${err}`);
  return { home, seeded: JSON.parse(out.trim().split('\n').pop()) };
}

// A fixed-offset time zone in which it is now about 8 in the morning. The seeded day (a dentist
// at 14:00, sunscreen to buy by 18:00) is then still ahead whenever the tests run, since Today
// leaves out what has already ended.
export function morningZone(now = new Date()) {
  let offset = (((8 - now.getUTCHours()) % 24) + 24) % 24;
  if (offset > 14) offset -= 24;
  // POSIX names turn the sign: Etc/GMT-2 is two hours ahead of UTC.
  if (offset === 0) return 'Etc/GMT';
  return offset > 0 ? `Etc/GMT-${offset}` : `Etc/GMT+${-offset}`;
}

// An XPath string literal for any text (XPath 1.0 has no escapes).
function literal(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

// The visible elements matching `xpath`.
async function visible(driver, xpath) {
  const all = await driver.findElements(By.xpath(xpath));
  const shown = [];
  for (const e of all) {
    if (await e.isDisplayed().catch(() => false)) shown.push(e);
  }
  return shown;
}

// The first visible button (or tab, link or checkbox) whose text, label or title is `name`;
// waits for it to appear.
export async function control(driver, name, { within = '', limitMs = HANG_MS } = {}) {
  const n = literal(name);
  const xpath =
    `${within}//*[self::button or self::a or @role='tab' or @role='button' or self::input]` +
    `[normalize-space(.)=${n} or @aria-label=${n} or @title=${n}]`;
  let found;
  await waitFor(`a control named "${name}"`, async () => {
    found = (await visible(driver, xpath))[0];
    return found !== undefined;
  }, limitMs);
  return found;
}

export async function click(driver, name, options) {
  const c = await control(driver, name, options);
  await c.click();
  return c;
}

// Waits until the page shows `text` in a visible element's own text (whitespace folded).
export async function waitText(driver, text, limitMs = HANG_MS) {
  const xpath = `//*[contains(normalize-space(.), ${literal(text)}) and not(.//*[contains(normalize-space(.), ${literal(text)})])]`;
  await waitFor(`the page to show "${text}"`, async () => (await visible(driver, xpath)).length > 0, limitMs);
}

// Whether the page shows `text` now.
export async function shows(driver, text) {
  const xpath = `//*[contains(normalize-space(.), ${literal(text)}) and not(.//*[contains(normalize-space(.), ${literal(text)})])]`;
  return (await visible(driver, xpath)).length > 0;
}

// The page's main heading (the open screen's h2).
export async function heading(driver) {
  return driver.executeScript("const h = document.querySelector('main h2, h2'); return h ? h.textContent : null");
}

// Saves the window's screenshot as build/e2e/<name>.png.
export async function screenshot(driver, name) {
  const png = await takeScreenshot(driver);
  const dir = path.join(buildDir, 'e2e');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(png, 'base64'));
}

// Takes a new user past the introduction the first start shows: "Show me", then "Skip".
export async function pastIntroduction(driver) {
  await click(driver, 'Show me');
  await click(driver, 'Skip');
  await waitFor('the introduction to close', async () => (await visible(driver, "//*[@role='dialog']")).length === 0);
}
