// What the interface tests through the real window share beyond the window harness: the fake
// llama-server as the chat model, screenshots under build/e2e/, finding and waiting on elements
// the way a user sees them, and the program's log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { By, Key } from 'selenium-webdriver';

import { HANG_MS, buildDir, freePort, takeScreenshot, waitFor } from './window_harness.mjs';

export { By, Key };

// Starts the fake llama-server (tests/fakes) streaming `answer` word by word, each word after
// `stepMs`; a request whose question holds `slowWhen` streams `slowAnswer` a word every
// `slowStepMs`. The child is ended with the rest of `env`.
export async function startFakeChat(env, { answer, stepMs = 20, reply, slowWhen, slowAnswer, slowStepMs = 500 } = {}) {
  const port = await freePort();
  const vars = { ...env.vars, FAKE_LLAMA_MODE: 'answer', FAKE_LLAMA_ANSWER: answer, FAKE_LLAMA_STEP_MS: String(stepMs) };
  if (reply !== undefined) vars.FAKE_LLAMA_REPLY = reply;
  if (slowWhen !== undefined) {
    vars.FAKE_LLAMA_SLOW_WHEN = slowWhen;
    vars.FAKE_LLAMA_SLOW_ANSWER = slowAnswer ?? answer;
    vars.FAKE_LLAMA_SLOW_STEP_MS = String(slowStepMs);
  }
  const child = spawn(path.join(buildDir, 'fake-llama', 'llama-server'), ['--host', '127.0.0.1', '--port', String(port)], {
    env: vars,
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  child.on('error', (e) => console.error(`fake llama-server: ${e.message}`));
  env.children.push(child);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('the fake llama-server', async () => (await fetch(`${url}/health`)).ok);
  return {
    url,
    // The number of requests per path so far.
    async requests() {
      return (await fetch(`${url}/fake/requests`)).json();
    },
  };
}

// Saves the window's picture as build/e2e/<name>.png.
export async function shot(driver, name) {
  const out = path.join(buildDir, 'e2e');
  fs.mkdirSync(out, { recursive: true });
  const png = await takeScreenshot(driver);
  fs.writeFileSync(path.join(out, `${name}.png`), Buffer.from(png, 'base64'));
}

// The elements matching `css` that are shown (laid out with a size and not hidden), holding
// `text` when it is given. Looked up in the page in one step: the thread re-renders its turns as
// they grow, and a reference kept across steps may be gone.
export async function shown(driver, css, text) {
  return driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])].filter((e) => {
       const r = e.getBoundingClientRect();
       if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') return false;
       return arguments[1] === null || e.innerText.includes(arguments[1]);
     })`,
    css,
    text ?? null,
  );
}

// Waits for a shown element matching `css` (and holding `text`, when given) and returns it. The
// limits are the hang guard: a window starting on a loaded machine takes a while to show its page.
export async function element(driver, css, { text, limitMs = HANG_MS } = {}) {
  let found;
  await waitFor(
    `${css}${text ? ` holding "${text}"` : ''}`,
    async () => {
      const all = await shown(driver, css, text);
      found = all[0];
      return found !== undefined;
    },
    limitMs,
  );
  return found;
}

// Clicks the shown element matching `css` (holding `text`), looking it up again when the page
// replaced it between the look-up and the click.
export async function clickOn(driver, css, { text, limitMs = HANG_MS } = {}) {
  await waitFor(
    `a click on ${css}${text ? ` holding "${text}"` : ''}`,
    async () => {
      const [el] = await shown(driver, css, text);
      if (!el) return false;
      await el.click();
      return true;
    },
    limitMs,
    100,
  );
}

// The button (or link, tab, switch) whose visible text (its first line, less a shortcut hint),
// title or accessible name is `name`.
export async function control(driver, name, { within = 'body', limitMs = HANG_MS } = {}) {
  let found;
  await waitFor(
    `the control "${name}"`,
    async () => {
      found = await driver.executeScript(
        `const name = arguments[1];
         return [...document.querySelectorAll(arguments[0])].find((el) => {
           const r = el.getBoundingClientRect();
           if (r.width === 0 || r.height === 0) return false;
           // A button's text may end in a shortcut hint ("⌘N") or carry a second line.
           const first = el.innerText.trim().split('\\n')[0].replace(/⌘.*$/u, '').trim();
           return el.getAttribute('aria-label') === name || el.getAttribute('title') === name ||
             el.innerText.trim() === name || first === name;
         }) ?? null`,
        ['button', '[role="tab"]', '[role="switch"]', '[role="menuitem"]', '[role="radio"]', 'a'].map((c) => `${within} ${c}`).join(', '),
        name,
      );
      return found !== null;
    },
    limitMs,
  );
  return found;
}

// Presses keys on whatever has the focus.
export async function press(driver, ...keys) {
  await driver.actions().sendKeys(...keys).perform();
}

// Presses `key` with Control held.
export async function chord(driver, key) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
}

// The introduction of a first start, ended with Esc as a user in a hurry does.
export async function skipIntroduction(driver) {
  await element(driver, '[role="dialog"][aria-label="How Quillet works"]');
  await press(driver, Key.ESCAPE);
  await waitFor('the introduction to close', async () => (await shown(driver, '[aria-label="How Quillet works"]')).length === 0);
}

// Types `question` into the composer and presses Return.
export async function ask(driver, question) {
  const box = await element(driver, 'textarea[aria-label="Question"]');
  await box.click();
  await box.sendKeys(question, Key.RETURN);
}

// The program's log in `home`.
export function programLog(home) {
  try {
    return fs.readFileSync(path.join(home, 'Library/Logs/app.quillet.Quillet/quillet.log'), 'utf8');
  } catch {
    return '';
  }
}

// The log's error lines ("[error]" and worse) written after `from` characters.
export function logErrors(home, from = 0) {
  return programLog(home)
    .slice(from)
    .split('\n')
    .filter((l) => /\b(error|critical)\b/i.test(l.slice(0, 60)));
}

// The notes folder of the chat tests: a few short Markdown files.
export function writeNotes(dir, notes) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, text] of Object.entries(notes)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}
