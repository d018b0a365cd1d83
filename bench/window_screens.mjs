// The window's memory once every screen has been opened, beside its memory right after start: the
// program on a seeded home folder (people, promises, a plan, messages, a calendar), driven through
// WebKit's WebDriver as the window tests drive it. After the start and a quiet spell, then after
// opening each screen of the sidebar in turn (twice round, so what a screen keeps once it has
// been left shows) and the same quiet spell, it prints the proportional set size of the program
// and of each WebKit process under it. The session runs with "--automation", so both figures
// carry the same small cost of it; compare them with each other, and window_bench for the plain
// start.
//
//   xvfb-run -a dbus-run-session -- node bench/window_screens.mjs [idle seconds]
// QUILLET_BUILD_DIR names the build (build/ by default).
import fs from 'node:fs';
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

import { By } from 'selenium-webdriver';

import { childrenOf, launch, setUp, waitFor } from '../tests/e2e/window_harness.mjs';
import { morningZone, pastIntroduction, seededHome } from '../tests/e2e/screens_support.mjs';

const idleSeconds = Number(process.argv[2] ?? 30);

// The live processes under `root`, itself first.
function tree(root) {
  const out = [{ pid: root, comm: 'quillet' }];
  for (let i = 0; i < out.length; ++i) out.push(...childrenOf(out[i].pid));
  return out;
}

function pssKb(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n').find((l) => l.startsWith('Pss:'));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

// The program's and its WebKit processes' PSS, printed; returns the sum in MB.
function memory(root, label) {
  console.log(`${label} (load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')})`);
  let sum = 0;
  for (const { pid, comm } of tree(root)) {
    if (pid !== root && !comm.startsWith('WebKit')) continue;
    const mb = pssKb(pid) / 1024;
    sum += mb;
    console.log(`    ${comm.padEnd(16)} pid ${String(pid).padEnd(7)} PSS ${mb.toFixed(1).padStart(7)} MB`);
  }
  console.log(`    sum of PSS: ${sum.toFixed(1)} MB`);
  return sum;
}

const item = (name) => `//nav//button[contains(@class, 'view-item')][span[normalize-space(.)='${name}']]`;

async function open(driver, name) {
  await (await driver.findElement(By.xpath(item(name)))).click();
  await waitFor(`the ${name} screen`, async () =>
    (await driver.findElement(By.xpath(item(name))).getAttribute('aria-current')) === 'page');
  // Its first data, and a frame or two drawn with it.
  await sleep(1_500);
}

const env = await setUp({ timeZone: morningZone() });
let app;
try {
  const { home } = await seededHome(env);
  app = await launch(env, { home });
  await pastIntroduction(app.driver);
  await sleep(idleSeconds * 1000);
  const atStart = memory(app.pid, `after the start and ${idleSeconds} s`);

  const screens = await app.driver.executeScript(
    "return [...document.querySelectorAll('nav button.view-item > span')].map((s) => s.textContent.trim()).filter((t) => t && !/^[0-9]+$/.test(t))");
  console.log(`screens: ${screens.join(', ')}`);
  for (let round = 0; round < 2; ++round) {
    for (const name of screens) await open(app.driver, name);
  }
  await open(app.driver, screens[0]);
  await sleep(idleSeconds * 1000);
  const after = memory(app.pid, `after every screen, twice round, back on ${screens[0]} and ${idleSeconds} s`);
  console.log(`every screen opened: ${(after - atStart >= 0 ? '+' : '')}${(after - atStart).toFixed(1)} MB over the start`);
} finally {
  if (app) await app.terminate().catch(() => {});
  await env.tearDown();
}
