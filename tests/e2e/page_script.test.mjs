// The page's side of the channel, the script the window injects, run in Node against a stand-in
// for WebKit's message handler: what it posts, and how it hands replies, channel messages and
// broadcasts to the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { test } from 'node:test';

import { sourceDir } from './window_harness.mjs';

const source = fs.readFileSync(path.join(sourceDir, 'src/shell/platform/page_script.cpp'), 'utf8');
const script = source.slice(source.indexOf('R"JS(') + 5, source.indexOf(')JS"'));

// A fresh page with the script run in it; `posted` holds what it sent, parsed.
function page() {
  const posted = [];
  const window = {
    webkit: { messageHandlers: { quillet: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  const context = vm.createContext({ window, console, JSON, Promise, Map, Set, Object, String, TypeError });
  vm.runInContext(script, context);
  const deliver = (...messages) => window.__QUILLET_DELIVER__(JSON.stringify(messages));
  return { q: window.__QUILLET__, window, posted, deliver };
}

const settled = () => new Promise((r) => setImmediate(r));

test('the global is frozen, cannot be replaced, and says there are no materials', () => {
  const { q, window } = page();
  assert.ok(Object.isFrozen(q));
  assert.equal(q.materials, false);
  // Modules are strict: writes to the read-only global and to the frozen object throw.
  assert.throws(() => {
    window.__QUILLET__ = 'replaced';
  }, TypeError);
  assert.throws(() => {
    window.__QUILLET_DELIVER__ = () => {};
  }, TypeError);
  assert.throws(() => {
    q.invoke = null;
  }, TypeError);
  assert.equal(window.__QUILLET__, q);
});

test('a command goes out as its arguments text with channels as {"__channel": n}', async () => {
  const { q, posted, deliver } = page();
  const events = [];
  const channel = new q.Channel((m) => events.push(m));
  const reply = q.invoke('ask', { question: 'Where?', onEvent: channel });
  assert.equal(posted.length, 1);
  const m = posted[0];
  assert.deepEqual(Object.keys(m).sort(), ['args', 'cmd', 'id']);
  assert.equal(m.cmd, 'ask');
  assert.equal(typeof m.args, 'string');
  assert.deepEqual(JSON.parse(m.args), { question: 'Where?', onEvent: { __channel: channel.id } });

  // Messages in order, then the reply; after it the channel is gone.
  deliver(
    { channel: channel.id, message: { event: 'sources' } },
    { channel: channel.id, message: { event: 'done' } },
    { reply: m.id, ok: true, value: null },
    { channel: channel.id, message: { event: 'late' } },
  );
  assert.equal(await reply, null);
  assert.deepEqual(events, [{ event: 'sources' }, { event: 'done' }]);
});

test('failures reject with the bare error text; unknown replies are ignored', async () => {
  const { q, posted, deliver } = page();
  const a = q.invoke('Ask', {});
  const b = q.version();
  assert.deepEqual(posted[1], { id: posted[1].id, shell: 'version', args: '{}' });
  deliver({ reply: 999, ok: true, value: 1 }, { reply: posted[0].id, ok: false, error: 'Command Ask not found' });
  await assert.rejects(a, (e) => e === 'Command Ask not found');
  deliver({ reply: posted[1].id, ok: true, value: '1.0.0' });
  assert.equal(await b, '1.0.0');
});

test('broadcasts reach every listener until it stops listening; a failing listener stops no other', async () => {
  const { q, deliver } = page();
  const seen = [];
  const stop = q.listen('index-status', (p) => seen.push(['a', p]));
  q.listen('index-status', () => {
    throw new Error('listener failed');
  });
  q.listen('index-status', (p) => seen.push(['c', p]));
  q.listen('chat-model', (p) => seen.push(['chat', p]));
  const quiet = console.error;
  console.error = () => {};
  try {
    deliver({ event: 'index-status', payload: { docs: 1 } }, { event: 'chat-model', payload: 'ready' });
    stop();
    deliver({ event: 'index-status', payload: { docs: 2 } });
  } finally {
    console.error = quiet;
  }
  await settled();
  assert.deepEqual(seen, [
    ['a', { docs: 1 }],
    ['c', { docs: 1 }],
    ['chat', 'ready'],
    ['c', { docs: 2 }],
  ]);
});

test('the shell calls carry their options', () => {
  const { q, posted } = page();
  q.setTheme('dark');
  q.setTheme(null);
  q.setTheme();
  q.openFile({ title: 'Open a backup', filter: { name: 'Backups', extensions: ['json'] } });
  q.saveFile({ title: 'Save', suggestedName: 'quillet.json' });
  q.openFolder();
  assert.deepEqual(
    posted.map((m) => [m.shell, JSON.parse(m.args)]),
    [
      ['setTheme', { theme: 'dark' }],
      ['setTheme', { theme: null }],
      ['setTheme', { theme: null }],
      ['openFile', { title: 'Open a backup', filter: { name: 'Backups', extensions: ['json'] } }],
      ['saveFile', { title: 'Save', suggestedName: 'quillet.json' }],
      ['openFolder', {}],
    ],
  );
});
