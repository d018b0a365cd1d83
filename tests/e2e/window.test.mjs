// The real window, driven through WebKit's WebDriver: its size, its page and origin, the channel
// to the commands, the content security policy and navigation policy, the theme, the page's
// storage across a SIGTERM, and automation only with "--automation".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { EXIT_SLACK_MS, HANG_MS, buildDir, childrenOf, inPage, lastExit, launch, newHome, setUp, takeScreenshot, waitFor } from './window_harness.mjs';

let env;
let app;
let home;

before(async () => {
  env = await setUp();
  home = newHome(env);
  app = await launch(env, { home });
});

after(async () => {
  if (app) await app.terminate().catch(() => {});
  if (env) await env.tearDown();
});

test('the window opens at 1100×760, is held at 640×480, and shows its page from quillet://app/', async () => {
  const d = app.driver;
  const rect = await d.manage().window().getRect();
  assert.deepEqual([rect.width, rect.height], [1100, 760]);
  assert.deepEqual(await d.executeScript('return [innerWidth, innerHeight]'), [1100, 760]);
  await d.manage().window().setRect({ width: 400, height: 300 });
  await waitFor('the window to settle', async () => (await d.executeScript('return innerWidth')) === 640);
  const small = await d.manage().window().getRect();
  assert.deepEqual([small.width, small.height], [640, 480]);
  await d.manage().window().setRect({ width: 1100, height: 760 });

  assert.equal(await d.getTitle(), 'Quillet');
  assert.match(await d.getCurrentUrl(), /^quillet:\/\/app\//);
  assert.equal(await d.executeScript('return location.origin'), 'quillet://app');
  const shell = await d.executeScript(
    'const q = window.__QUILLET__; return [Object.isFrozen(q), q.materials, typeof q.invoke, typeof q.Channel, typeof q.listen]',
  );
  assert.deepEqual(shell, [true, false, 'function', 'function', 'function']);
  assert.equal(await inPage(d, 'window.__QUILLET__.version().then(done, (e) => done({ error: e }))'), '1.0.0');
});

test('"ask" with nothing indexed streams its events in order before its null reply', async () => {
  const log = await inPage(
    app.driver,
    `const q = window.__QUILLET__;
     const log = [];
     const channel = new q.Channel((m) => log.push(m));
     q.invoke('ask', { question: 'Where is the spare key?', onEvent: channel })
       .then((v) => { log.push({ reply: v }); done(log); }, (e) => done({ error: e }));`,
  );
  assert.deepEqual(log, [
    { event: 'sources', data: { hits: [] } },
    { event: 'token', data: { text: 'Nothing is indexed yet. Add a documents folder or connect a source in Settings.' } },
    { event: 'done', data: { timings: null, stopped: false } },
    { reply: null },
  ]);
});

test('errors reach the page as bare strings', async () => {
  const errors = await inPage(
    app.driver,
    `const q = window.__QUILLET__;
     const fail = (p) => p.then((v) => ({ resolved: v }), (e) => e);
     Promise.all([fail(q.invoke('Ask', {})), fail(q.invoke('ask', {})), fail(q.setTheme('purple'))]).then(done);`,
  );
  assert.equal(errors[0], 'Command Ask not found');
  assert.equal(errors[1], 'invalid args `question` for command `ask`: command ask missing required key question');
  assert.equal(typeof errors[2], 'string');
});

test('"set_notes_dir" on two notes: index-status events arrive, the last idle with 2 documents', async () => {
  const notes = path.join(env.scratch, 'notes');
  fs.mkdirSync(notes, { recursive: true });
  fs.writeFileSync(path.join(notes, 'key.md'), '# Key\n\nThe spare key is under the blue flowerpot.\n');
  fs.writeFileSync(path.join(notes, 'car.md'), '# Car\n\nThe car goes to the garage on Friday.\n');
  const result = await inPage(
    app.driver,
    `const q = window.__QUILLET__;
     const events = [];
     const stop = q.listen('index-status', (p) => events.push(p));
     q.invoke('set_notes_dir', { path: arguments[0] }).then(async () => {
       const end = Date.now() + arguments[1];
       while (Date.now() < end) {
         const last = events[events.length - 1];
         if (last && last.state === 'idle' && last.docs === 2) break;
         await new Promise((r) => setTimeout(r, 100));
       }
       stop();
       const status = await q.invoke('index_status', {});
       done({ events, status });
     }, (e) => done({ error: e }));`,
    notes,
    HANG_MS - 10_000,
  );
  assert.equal(result.error, undefined, String(result.error));
  assert.ok(result.events.length > 0, 'no index-status event');
  const last = result.events[result.events.length - 1];
  assert.equal(last.state, 'idle');
  assert.equal(last.docs, 2);
  assert.deepEqual(last, result.status);
});

test('the page cannot run inline script, reach a loopback server or leave its origin', async () => {
  const d = app.driver;
  const inline = await inPage(
    d,
    `const violations = [];
     const finish = () => done({ ran: window.__inlineRan === true, violations });
     // The report of the refusal comes as an event, later on a loaded machine: it ends the wait,
     // the timer only guards against a hang.
     document.addEventListener('securitypolicyviolation', (e) => {
       violations.push(e.violatedDirective);
       if (e.violatedDirective.startsWith('script-src')) setTimeout(finish, 0);
     });
     const s = document.createElement('script');
     s.textContent = 'window.__inlineRan = true;';
     document.body.appendChild(s);
     setTimeout(finish, arguments[0]);`,
    HANG_MS - 10_000,
  );
  assert.equal(inline.ran, false);
  assert.ok(inline.violations.some((v) => v.startsWith('script-src')), JSON.stringify(inline.violations));

  let hits = 0;
  const server = http.createServer((req, res) => {
    hits += 1;
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.end('reached');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const url = `http://127.0.0.1:${server.address().port}/secret`;
  try {
    const fetched = await inPage(d, `fetch(arguments[0]).then((r) => r.text()).then((t) => done('got ' + t), (e) => done('refused ' + e.name))`, url);
    assert.match(fetched, /^refused/);
    await sleep(200);
    assert.equal(hits, 0);
  } finally {
    server.close();
  }

  const before = await d.getCurrentUrl();
  for (const target of ['https://example.com/', 'file:///etc/hostname']) {
    await d.executeScript('location.href = arguments[0]', target);
    await sleep(500);
    assert.equal(await d.getCurrentUrl(), before, target);
    assert.equal(await d.executeScript('return typeof window.__QUILLET__'), 'object');
  }
  assert.equal(await d.executeScript("return window.open('https://example.com/') === null"), true);
  await sleep(300);
  assert.equal((await d.getAllWindowHandles()).length, 1);
  assert.equal(await d.getCurrentUrl(), before);
});

test('setTheme("dark") flips prefers-color-scheme and null restores it', async () => {
  const d = app.driver;
  const dark = () => d.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
  const start = await dark();
  await inPage(d, `window.__QUILLET__.setTheme(arguments[0] ? 'light' : 'dark').then(done)`, start);
  await waitFor('the theme to change', async () => (await dark()) === !start);
  await inPage(d, `window.__QUILLET__.setTheme(null).then(done)`);
  await waitFor('the theme to return', async () => (await dark()) === start);
});

test('a screenshot of the window', async () => {
  const png = await takeScreenshot(app.driver);
  const out = path.join(buildDir, 'e2e');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'window.png'), Buffer.from(png, 'base64'));
  assert.ok(png.length > 1000);
});

test("when the page's web process dies, the page is loaded again", async () => {
  // WebDriver ends its session when the page crashes, so what follows is seen from outside: the
  // program's log and a new web process with the page in it.
  const descendants = (pid) => childrenOf(pid).flatMap((c) => [c, ...descendants(c.pid)]);
  const webProcesses = () => descendants(app.pid).filter((c) => c.comm.startsWith('WebKitWebProces')).map((c) => c.pid);
  const before = webProcesses();
  assert.ok(before.length > 0, 'no web process found');
  for (const pid of before) process.kill(pid, 'SIGKILL');
  const logFile = path.join(home, 'Library/Logs/app.quillet.Quillet/quillet.log');
  await waitFor('the reload', () => fs.readFileSync(logFile, 'utf8').includes("the page's web process crashed; reloading the page"));
  await waitFor('a new web process', () => webProcesses().some((pid) => !before.includes(pid)));
  // The session is gone with the old page: the next test starts the program again.
  await app.terminate();
  app = await launch(env, { home });
  assert.match(await app.driver.getCurrentUrl(), /^quillet:\/\/app\//);
});

test("local storage survives SIGTERM and a new start, the page's unload handler included", async () => {
  await app.driver.executeScript(`
    localStorage.setItem('quillet.e2e', 'kept across a restart');
    addEventListener('beforeunload', () => localStorage.setItem('quillet.e2e.beforeunload', 'asked to close'));
    addEventListener('pagehide', () => localStorage.setItem('quillet.e2e.pagehide', 'closed'));`);
  await app.terminate('SIGTERM');
  app = null;
  // Within the exit's own bound, as the program measured it.
  const exit = lastExit(home);
  assert.ok(exit && exit.tookMs <= exit.limitMs + EXIT_SLACK_MS, JSON.stringify(exit));
  app = await launch(env, { home });
  const kept = await app.driver.executeScript(
    "return ['quillet.e2e', 'quillet.e2e.beforeunload', 'quillet.e2e.pagehide'].map((k) => localStorage.getItem(k))",
  );
  assert.deepEqual(kept, ['kept across a restart', 'asked to close', 'closed']);
});

test('closing the window ends the program', async () => {
  const { pid } = app;
  const logFile = path.join(home, 'Library/Logs/app.quillet.Quillet/quillet.log');
  const exits = () => fs.readFileSync(logFile, 'utf8').split('exit: the window closes').length - 1;
  const before = exits();
  await app.driver.close().catch(() => {});
  await waitFor('the program to end', () => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z '));
  // It went by its own road out, not because the driver ended it, within the exit's own bound
  // as the program measured it.
  assert.equal(exits(), before + 1);
  const exit = lastExit(home);
  assert.ok(exit && exit.tookMs <= exit.limitMs + EXIT_SLACK_MS, JSON.stringify(exit));
  await app.terminate().catch(() => {});
  app = null;
});

test('without --automation no session can be made', async () => {
  // The same binary and capabilities as every other session here; only the switch is missing.
  await assert.rejects(launch(env, { args: [], sessionLimitMs: 8_000 }));
});

test('nothing sent to the page fails, from the start to the exit', async () => {
  // Statuses broadcast while the window's first, empty document is up wait for the page; what is
  // sent while the page closes is dropped, not delivered to a document on its way out.
  if (app) await app.terminate().catch(() => {});
  app = null;
  const fresh = newHome(env);
  const own = await launch(env, { home: fresh });
  try {
    assert.equal(await inPage(own.driver, 'window.__QUILLET__.version().then(done, (e) => done({ error: e }))'), '1.0.0');
    const status = await inPage(own.driver, "window.__QUILLET__.invoke('index_status').then(done, (e) => done({ error: e }))");
    assert.equal(typeof status.state, 'string');
  } finally {
    await own.terminate('SIGTERM');
  }
  const log = fs.readFileSync(path.join(fresh, 'Library/Logs/app.quillet.Quillet/quillet.log'), 'utf8');
  assert.match(log, /exit: the window closes/);
  assert.doesNotMatch(log, /delivery to the page failed/);
});
