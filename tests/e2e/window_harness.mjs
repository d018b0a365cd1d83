// Drives the real window through WebKit's WebDriver: a display (Xvfb, when there is none), a
// private session bus, the stand-in embedding server, WebKitWebDriver on a free loopback port and
// `quillet --automation` with a temporary HOME. Tests of the window and of the interface use it:
//
//   const env = await setUp();                 // once per test file
//   const app = await launch(env);             // the program, with a WebDriver session on it
//   await app.driver.executeScript(...);
//   await app.terminate();                     // SIGTERM, and wait until the process is gone
//   await env.tearDown();
//
// Programs start one after another: a start while the previous one still runs would hand over to
// it (one instance per session bus).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { Builder, Capabilities } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
export const buildDir = path.resolve(sourceDir, process.env.QUILLET_BUILD_DIR ?? 'build');

// A free TCP port on the loopback interface.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The limit of a wait on the program, a child or the page: to start, to end, to show or to finish
// something. Far beyond what a busy 2-core machine needs, so only a hang reaches it; a passing test
// never waits it out. What the program bounds itself (its exit's deadline) is checked on its own
// measure instead (`lastExit`).
export const HANG_MS = 300_000;

// Waits until `check` resolves true, or fails naming `what` after `limitMs`.
export async function waitFor(what, check, limitMs = HANG_MS, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

function started(child, name) {
  child.on('error', (e) => console.error(`${name}: ${e.message}`));
  return child;
}

// The first line a child writes on `stream`.
async function firstLine(stream, name, limitMs = HANG_MS) {
  let text = '';
  const line = new Promise((resolve, reject) => {
    stream.on('data', (chunk) => {
      text += chunk.toString();
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl).trim());
    });
    stream.on('end', () => reject(new Error(`${name} ended before it said where it is`)));
  });
  // Unreferenced: the guard's timer does not keep the test process alive once the line came.
  const limit = sleep(limitMs, undefined, { ref: false }).then(() => {
    throw new Error(`${name} did not start`);
  });
  return Promise.race([line, limit]);
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// The processes whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(rest[1]) === pid && rest[0] !== 'Z') {
        out.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

async function stopChild(child, signal = 'SIGTERM', limitMs = 5_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill(signal);
  const limit = sleep(limitMs).then(() => 'late');
  if ((await Promise.race([exited, limit])) === 'late') {
    child.kill('SIGKILL');
    await exited;
  }
}

// The shared pieces of one test file: display, bus, embedding stand-in and a scratch folder.
export async function setUp(options = {}) {
  const env = { children: [] };
  try {
    return await startShared(env, options);
  } catch (e) {
    // Nothing started is left behind.
    for (const child of env.children.reverse()) await stopChild(child);
    throw e;
  }
}

async function startShared(shared, { timeZone = 'Europe/Berlin' }) {
  const env = {
    children: shared.children,
    scratch: fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-e2e-')),
    vars: {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      TZ: timeZone,
      VANTEL_CLOUD_ONLY: '0',
      NO_AT_BRIDGE: '1',
    },
  };

  if (process.env.DISPLAY) {
    env.vars.DISPLAY = process.env.DISPLAY;
    if (process.env.XAUTHORITY) env.vars.XAUTHORITY = process.env.XAUTHORITY;
  } else {
    const xvfb = started(
      spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      }),
      'Xvfb',
    );
    env.children.push(xvfb);
    env.vars.DISPLAY = `:${await firstLine(xvfb.stdio[3], 'Xvfb')}`;
  }

  const bus = started(
    spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    }),
    'dbus-daemon',
  );
  env.children.push(bus);
  env.vars.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus.stdout, 'dbus-daemon');

  const embedPort = await freePort();
  const embed = started(
    spawn(path.join(buildDir, 'llama-standin'), ['--host', '127.0.0.1', '--port', String(embedPort)], {
      stdio: ['ignore', 'ignore', 'ignore'],
    }),
    'llama-standin',
  );
  env.children.push(embed);
  env.vars.VANTEL_EMBED_URL = `http://127.0.0.1:${embedPort}`;
  await waitFor('the embedding stand-in', async () => (await fetch(`${env.vars.VANTEL_EMBED_URL}/health`)).ok);

  env.tearDown = async () => {
    for (const child of env.children.reverse()) await stopChild(child);
    fs.rmSync(env.scratch, { recursive: true, force: true });
  };
  return env;
}

// A fresh home folder under the scratch folder.
export function newHome(env, name = 'home') {
  const home = fs.mkdtempSync(path.join(env.scratch, `${name}-`));
  return home;
}

// Starts WebKitWebDriver with the program's environment and opens a session on `binary`
// (`quillet` by default) started with `args` ("--automation" unless told otherwise: the driver
// adds nothing). Resolves to the session and the program's process; `terminate` ends both.
export async function launch(env, { home = newHome(env), binary = path.join(buildDir, 'quillet'), args = ['--automation'], vars = {}, sessionLimitMs = HANG_MS } = {}) {
  const port = await freePort();
  const driverEnv = { ...env.vars, HOME: home, ...vars };
  const webdriver = started(
    spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      env: driverEnv,
      stdio: ['ignore', 'ignore', process.env.QUILLET_E2E_VERBOSE ? 'inherit' : 'ignore'],
    }),
    'WebKitWebDriver',
  );
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => stopChild(webdriver);
  try {
    await waitFor('WebKitWebDriver', async () => (await fetch(`${url}/status`)).ok);
    const caps = new Capabilities();
    caps.setBrowserName('Quillet');
    caps.set('webkitgtk:browserOptions', { binary, args });
    const building = new Builder().usingServer(url).withCapabilities(caps).build();
    building.catch(() => {});  // the failure is reported below, through getSession
    const timer = new AbortController();
    const limit = sleep(sessionLimitMs, undefined, { signal: timer.signal }).then(() => {
      throw new Error('no WebDriver session');
    });
    limit.catch(() => {});
    let driver;
    try {
      driver = await Promise.race([building.getSession().then(() => building), limit]);
    } finally {
      timer.abort();
    }
    // A script that waits in the page (`inPage`) is given as long as any other wait, not
    // WebDriver's 30 s.
    await driver.manage().setTimeouts({ script: HANG_MS });
    await waitFor('the program process', () => programPid(webdriver.pid) !== null);
    const pid = programPid(webdriver.pid);
    return {
      driver,
      home,
      pid,
      // Sends `signal` to the program and waits until it has ended; then ends the driver.
      async terminate(signal = 'SIGTERM', limitMs = HANG_MS) {
        if (alive(pid)) process.kill(pid, signal);
        await waitFor('the program to end', () => !alive(pid), limitMs);
        await driver.quit().catch(() => {});
        await stop();
      },
    };
  } catch (e) {
    for (const c of childrenOf(webdriver.pid)) {
      try {
        process.kill(c.pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
    await stop();
    // A program the driver started after that look (on a slow machine it can be) would outlive
    // the driver and hold the session bus's name, and the next start would hand over to it: every
    // process left with this start's home folder ends before the failure is reported.
    await endProcessesWithHome(home);
    throw e;
  }
}

// The program's own measure of its last exit with `home`, from its log ("exit: finished in {took}
// ms (limit {limit} ms)"): `{ tookMs, limitMs }`, or null when it logged none.
export function lastExit(home) {
  const log = fs.readFileSync(path.join(home, 'Library/Logs/app.quillet.Quillet/quillet.log'), 'utf8');
  const all = [...log.matchAll(/exit: finished in (\d+) ms \(limit (\d+) ms\)/g)];
  if (all.length === 0) return null;
  const [, took, limit] = all[all.length - 1];
  return { tookMs: Number(took), limitMs: Number(limit) };
}

// How far past its limit an exit may end: the limit covers the window's close and the wait for the
// background work, not the steps after them (the servers stopped, the log written), and the
// background work always gets a least share, however long the window took.
export const EXIT_SLACK_MS = 1_000;

// The processes whose environment has HOME set to `home`.
function processesWithHome(home) {
  const wanted = `HOME=${home}`;
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(wanted)) out.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

async function endProcessesWithHome(home) {
  for (const pid of processesWithHome(home)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  await waitFor('the programs of a failed start to end', () => processesWithHome(home).every((pid) => !alive(pid)), 10_000).catch(() => {});
}

// The program the driver started (its one child that is not a helper of its own).
function programPid(driverPid) {
  const kids = childrenOf(driverPid);
  return kids.length > 0 ? kids[0].pid : null;
}

// Runs `body` in the page as an asynchronous script: it gets the arguments and must call
// `done(value)` (the last argument).
export async function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${body}`, ...args);
}

// The window's picture as base64 PNG. WebKit's WebDriver takes it at the page's next drawing, and
// a page that does not change draws nothing (the window composites without the GPU), so the
// picture would wait minutes for a repaint: the page is kept drawing, with a change no one sees,
// until the picture has come back.
export async function takeScreenshot(driver) {
  await driver.executeScript(`
    const root = document.documentElement;
    window.__keepDrawing__ = true;
    const step = () => {
      if (!window.__keepDrawing__) {
        root.style.opacity = '';
        return;
      }
      root.style.opacity = root.style.opacity === '0.999' ? '0.998' : '0.999';
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript('window.__keepDrawing__ = false').catch(() => {});
  }
}
