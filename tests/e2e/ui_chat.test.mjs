// The chat screen through the real window, driven from the keyboard as a user drives it: a notes
// folder indexed by the real indexer, the fake llama-server as the local model streaming a cited
// answer, Esc on a slow answer, and the conversation kept across a restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, newHome, setUp, waitFor } from './window_harness.mjs';
import { Key, ask, clickOn, control, element, logErrors, press, shown, shot, skipIntroduction, startFakeChat, writeNotes } from './ui_support.mjs';

const ANSWER = 'The spare key is under the blue flowerpot by the back door [1].';
// About two minutes at a word every 400 ms: the stop, however late a loaded machine sends it,
// always comes before the end.
const SLOW = `The car goes to the garage on Friday morning, ${'and the tyres are changed there while the oil is checked, '.repeat(25)}and the brakes are looked at [2].`;

let env;
let app;
let home;
let vars;

before(async () => {
  env = await setUp();
  home = newHome(env);
  const notes = writeNotes(path.join(env.scratch, 'notes'), {
    'key.md': '# Spare key\n\nThe spare key is under the blue flowerpot by the back door.\n',
    'car.md': '# Car\n\nThe car goes to the garage on Friday. Winter tyres go on then.\n',
  });
  // Only the slow question names "booked"; the notes never do, so passages cannot set it off.
  const chat = await startFakeChat(env, { answer: ANSWER, reply: 'Who else has a key?', slowWhen: 'booked', slowAnswer: SLOW, slowStepMs: 400 });
  vars = { VANTEL_CHAT_URL: chat.url, VANTEL_NOTES_DIR: notes };
  app = await launch(env, { home, vars });
  await skipIntroduction(app.driver);
  // The first start opens on Today; the question goes to a new conversation.
  await (await control(app.driver, 'New conversation')).click();
  // The footer names the indexed files once the first pass has ended.
  await waitFor(
    'the notes to be indexed',
    async () => {
      const status = await app.driver.executeAsyncScript(
        'const done = arguments[0]; window.__QUILLET__.invoke("index_status", {}).then(done, () => done(null));',
      );
      return status && status.state === 'idle' && status.docs === 2;
    },
  );
});

after(async () => {
  if (app) await app.terminate().catch(() => {});
  if (env) await env.tearDown();
});

// The text of the last turn's part `css` (the whole turn by default), read afresh.
const lastTurnText = (d, css = '') =>
  d.executeScript(
    `const turns = document.querySelectorAll('section.turn');
     const turn = turns[turns.length - 1];
     const part = arguments[0] ? turn.querySelector(arguments[0]) : turn;
     return part ? part.textContent : null;`,
    css,
  );

test('a typed question streams its cited answer with its source card', async () => {
  const d = app.driver;
  await ask(d, 'Where is the spare key?');
  await element(d, 'section.turn[data-status="done"]');
  assert.equal(await lastTurnText(d, '.question-text'), 'Where is the spare key?');
  const reply = await lastTurnText(d, '.reply-body');
  assert.match(reply, /The spare key is under the blue flowerpot by the back door/);
  // The "[1]" is a citation that names its passage, not bare text.
  assert.doesNotMatch(reply, /\[1\]/);
  const cite = await element(d, 'section.turn button.cite');
  assert.equal(await cite.getText(), '1');
  assert.equal(await cite.getAttribute('title'), 'Spare key');
  // The follow-up the model suggested is offered under the answer.
  assert.match(await lastTurnText(d), /Who else has a key\?/);
  await shot(d, 'chat-answer');
  // The citation opens its source card.
  await clickOn(d, 'section.turn button.cite');
  await element(d, 'section.turn .source-card[data-number="1"]');
  await shot(d, 'chat-source-card');
  assert.match(await lastTurnText(d, '.source-card[data-number="1"]'), /Spare key/);
  assert.deepEqual(logErrors(home), []);
});

test('Esc stops a slow answer, which keeps what came and says "Stopped."', async () => {
  const d = app.driver;
  await clickOn(d, 'button', { text: 'New conversation' });
  await ask(d, 'When is the car booked in?');
  await element(d, 'section.turn[data-status="streaming"] .reply-body', { text: 'The car goes' });
  await shot(d, 'chat-streaming');
  await press(d, Key.ESCAPE);
  // Unstopped, the answer ends as "done" and this wait fails.
  await element(d, 'section.turn[data-status="stopped"]');
  const text = await lastTurnText(d);
  assert.match(text, /Stopped\./);
  assert.match(text, /The car goes/);
  assert.doesNotMatch(text, /brakes are looked at/);
  // The composer is ready for the next question.
  assert.equal((await shown(d, 'button[aria-label="Stop (Esc)"]')).length, 0);
  await shot(d, 'chat-stopped');
});

test('a conversation closed right after its answer is in the sidebar after a restart', async () => {
  let d = app.driver;
  await clickOn(d, 'button', { text: 'New conversation' });
  await ask(d, 'Where did I leave the spare key?');
  await element(d, 'section.turn[data-status="done"]');
  // The window closes at once, within the frame's pause before it stores the list.
  const { pid } = app;
  await d.close().catch(() => {});
  await waitFor('the program to end', async () => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
    } catch {
      return true;
    }
  });
  await app.terminate().catch(() => {});
  app = await launch(env, { home, vars });
  d = app.driver;
  // Long titles are cut in the list; the full title is the row's tooltip.
  const rows = '.conv-row .conv-title';
  await element(d, `${rows}[title="Where did I leave the spare key?"]`);
  await element(d, `${rows}[title="When is the car booked in?"]`);
  // No introduction on the second start.
  assert.equal((await shown(d, '[aria-label="How Quillet works"]')).length, 0);
  await clickOn(d, `${rows}[title="Where did I leave the spare key?"]`);
  await element(d, 'section.turn', { text: 'blue flowerpot' });
  await element(d, 'section.turn button.cite');
  await shot(d, 'chat-after-restart');
});
