// The introduction and the settings through the real window, driven as a user drives them: the
// introduction on a first start only, a name kept across a restart, the dark theme, and a source
// turned off and on reaching the real indexer. Also what only the real window can show: the date
// and time fields, `inert`, and a clipboard write.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { HANG_MS, inPage, launch, newHome, setUp, waitFor } from './window_harness.mjs';
import { Key, chord, clickOn, control, element, logErrors, press, shown, shot } from './ui_support.mjs';

let env;
let app;
let home;

// A Messages database in `home` with one chat of three messages from the last hour.
function writeMessages(home) {
  const file = path.join(home, 'Library/Messages/chat.db');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  // Messages counts nanoseconds from 2001-01-01.
  const now = (Date.now() / 1000 - 978_307_200) * 1e9;
  const at = (minutesAgo) => Math.round(now - minutesAgo * 60e9);
  const sql = `
    CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, attributedBody BLOB,
      handle_id INTEGER DEFAULT 0, date INTEGER, is_from_me INTEGER DEFAULT 0, associated_message_type INTEGER DEFAULT 0);
    CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, chat_identifier TEXT, display_name TEXT, style INTEGER);
    CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
    CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT);
    CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE (chat_id, handle_id));
    INSERT INTO handle (id, service) VALUES ('+15550100', 'iMessage');
    INSERT INTO chat (chat_identifier, style) VALUES ('+15550100', 45);
    INSERT INTO chat_handle_join VALUES (1, 1);
    INSERT INTO message (text, handle_id, date, is_from_me) VALUES ('Can you bring the ladder on Saturday?', 1, ${at(50)}, 0);
    INSERT INTO message (text, handle_id, date, is_from_me) VALUES ('Yes, I will bring it around ten.', 0, ${at(45)}, 1);
    INSERT INTO message (text, handle_id, date, is_from_me) VALUES ('Great, thanks!', 1, ${at(40)}, 0);
    INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 1), (1, 2), (1, 3);`;
  execFileSync('sqlite3', [file], { input: sql });
}

// The source `id` as the indexer reports it.
const sourceStatus = async (d, id) => {
  const status = await inPage(d, 'window.__QUILLET__.invoke("index_status", {}).then(done, () => done(null))');
  return status?.sources?.find((s) => s.id === id) ?? null;
};

before(async () => {
  env = await setUp();
  home = newHome(env);
  writeMessages(home);
});

after(async () => {
  if (app) await app.terminate().catch(() => {});
  if (env) await env.tearDown();
});

const openSettings = async (d) => {
  await clickOn(d, '.settings-button');
  await element(d, 'nav[aria-label="Settings pages"]');
};

const openPage = async (d, label) => {
  await (await control(d, label, { within: 'nav[aria-label="Settings pages"]' })).click();
};

test('a first start shows the introduction; the next start does not', async () => {
  app = await launch(env, { home });
  const d = app.driver;
  await element(d, '[role="dialog"][aria-label="How Quillet works"]', { text: 'Welcome to Quillet' });
  await shot(d, 'settings-introduction');
  // Through it from the keyboard: the main button keeps the focus from step to step.
  for (let i = 0; i < 5; i += 1) await press(d, Key.RETURN);
  await element(d, '[role="dialog"][aria-label="How Quillet works"]', { text: "You're all set" });
  await (await control(d, 'Not now')).click();
  await waitFor('the introduction to close', async () => (await shown(d, '[aria-label="How Quillet works"]')).length === 0);
  // Ended at once: the page passes its preferences to the program a moment after a change, or
  // as it closes when the moment has not come; the program's copy is the one a new start reads.
  await app.terminate();
  app = await launch(env, { home });
  await element(app.driver, '.settings-button');
  // Give the page its start-up before looking for what must not come.
  await app.driver.sleep(1500);
  assert.equal((await shown(app.driver, '[aria-label="How Quillet works"]')).length, 0);
});

test('a name saved in Profile is there after a restart', async () => {
  let d = app.driver;
  await openSettings(d);
  await clickOn(d, '.set-entry-profile');
  const field = await element(d, '#set-profile-name');
  await field.click();
  await field.sendKeys('Ada Lovelace', Key.RETURN);
  await element(d, '.set-entry-profile', { text: 'Ada Lovelace' });
  await shot(d, 'settings-profile');
  await app.terminate();
  app = await launch(env, { home });
  d = app.driver;
  await openSettings(d);
  await clickOn(d, '.set-entry-profile', { text: 'Ada Lovelace' });
  await waitFor('the saved name', async () => (await (await element(d, '#set-profile-name')).getAttribute('value')) === 'Ada Lovelace');
  await press(d, Key.ESCAPE);
});

test('choosing Dark turns the window dark, and Light back', async () => {
  const d = app.driver;
  const dark = () => d.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
  const background = () => d.executeScript('return getComputedStyle(document.body).backgroundColor');
  await openSettings(d);
  await openPage(d, 'General');
  const light = await background();
  await (await control(d, 'Dark')).click();
  await waitFor('the dark theme', dark);
  await waitFor('a dark background', async () => (await background()) !== light);
  // The page's background is dark: each colour channel well below the middle.
  const channels = (await background()).match(/\d+/g).slice(0, 3).map(Number);
  assert.ok(channels.every((c) => c < 80), String(channels));
  await shot(d, 'settings-dark');
  await press(d, Key.ESCAPE);
  await shot(d, 'window-dark');
  await openSettings(d);
  await openPage(d, 'General');
  await (await control(d, 'Light')).click();
  await waitFor('the light theme', async () => !(await dark()));
  await press(d, Key.ESCAPE);
});

test('turning Messages on and off in Sources reaches the indexer, and the row follows its status', async () => {
  const d = app.driver;
  await openSettings(d);
  await openPage(d, 'Sources');
  const row = '.set-source-row';
  await element(d, row, { text: 'Messages' });
  assert.equal((await sourceStatus(d, 'imessage')).enabled, false);

  await clickOn(d, 'button[role="switch"][aria-label="Messages"]');
  await waitFor('Messages to be indexed', async () => {
    const s = await sourceStatus(d, 'imessage');
    return s && s.enabled && s.chunks > 0 && s.lastSync;
  });
  await element(d, row, { text: 'items · synced' });
  assert.equal(await (await element(d, 'button[role="switch"][aria-label="Messages"]')).getAttribute('aria-checked'), 'true');
  await shot(d, 'settings-sources-on');

  await clickOn(d, 'button[role="switch"][aria-label="Messages"]');
  // Turning off asks first.
  await element(d, '[role="alertdialog"], [role="dialog"]', { text: 'Turn off Messages?' });
  await (await control(d, 'Turn off')).click();
  await waitFor('Messages to be off', async () => {
    const s = await sourceStatus(d, 'imessage');
    return s && !s.enabled && s.chunks === 0;
  });
  await waitFor('the switch to follow', async () => (await (await element(d, 'button[role="switch"][aria-label="Messages"]')).getAttribute('aria-checked')) === 'false');
  await shot(d, 'settings-sources-off');

  await clickOn(d, 'button[role="switch"][aria-label="Messages"]');
  await waitFor('Messages to be back', async () => {
    const s = await sourceStatus(d, 'imessage');
    return s && s.enabled && s.chunks > 0;
  });
  await element(d, row, { text: 'items · synced' });
  await press(d, Key.ESCAPE);
  assert.deepEqual(logErrors(home), []);
});

test('what only the real window shows: date and time fields, inert, a clipboard write', async () => {
  const d = app.driver;
  const fields = await d.executeScript(`
    const out = {};
    for (const type of ['date', 'time', 'datetime-local']) {
      const i = document.createElement('input');
      i.type = type;
      document.body.appendChild(i);
      out[type] = i.type;
      i.remove();
    }
    const box = document.createElement('div');
    box.inert = true;
    const b = document.createElement('button');
    b.textContent = 'inside';
    box.appendChild(b);
    document.body.appendChild(box);
    b.focus();
    out.inertFocus = document.activeElement === b;
    out.inertProperty = 'inert' in HTMLElement.prototype;
    box.remove();
    return out;`);
  assert.deepEqual(fields, { date: 'date', time: 'time', 'datetime-local': 'datetime-local', inertFocus: false, inertProperty: true });
  // A clipboard write from a user's click, as the copy buttons make it.
  await d.executeScript(`
    const b = document.createElement('button');
    b.textContent = 'copy';
    b.id = 'e2e-copy';
    b.style = 'position: fixed; top: 10px; left: 10px; z-index: 99999';
    b.onclick = () => navigator.clipboard.writeText('copied from the window').then(
      () => { window.__e2eCopy = 'written'; },
      (e) => { window.__e2eCopy = 'refused ' + e.name; });
    document.body.appendChild(b);`);
  await clickOn(d, '#e2e-copy');
  await waitFor('the clipboard write to settle', async () => (await d.executeScript('return window.__e2eCopy ?? null')) !== null);
  assert.equal(await d.executeScript('return window.__e2eCopy'), 'written');
  // The text is on the display's clipboard, where other programs read it.
  const pasted = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { DISPLAY: env.vars.DISPLAY, ...(env.vars.XAUTHORITY ? { XAUTHORITY: env.vars.XAUTHORITY } : {}) }, timeout: HANG_MS }).toString();
  assert.equal(pasted, 'copied from the window');
  await d.executeScript("document.getElementById('e2e-copy').remove()");
});
