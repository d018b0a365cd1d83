// The MCP server as a real client sees it: the official TypeScript SDK spawns `quillet --mcp`
// over stdio, connects, reads the server's description, lists and calls every tool, and closes.
//
// Needs a build folder (QUILLET_BUILD_DIR, default build/) with quillet, the fake llama-server
// and the e2e test program, which seeds the store. Run with `node --test tests/e2e/`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { HANG_MS } from './window_harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(root, process.env.QUILLET_BUILD_DIR ?? 'build');
const quillet = path.join(buildDir, 'quillet');
const fakeLlama = path.join(buildDir, 'fake-llama', 'llama-server');
const seeder = path.join(buildDir, 'tests', 'e2e_tests');

let home;
let llama;
let embedUrl;

// Starts the fake embedding server on a free loopback port and resolves with its address, read
// from the line it prints once it listens.
function startFakeLlama() {
  return new Promise((resolve, reject) => {
    const child = spawn(fakeLlama, ['--host', '127.0.0.1', '--port', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`fake llama-server did not start: ${seen}`)), HANG_MS);
    child.stderr.on('data', (chunk) => {
      seen += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake llama-server exited (${code}): ${seen}`));
    });
  });
}

before(async () => {
  for (const file of [quillet, fakeLlama, seeder]) {
    assert.ok(fs.existsSync(file), `${file} is missing: build first (QUILLET_BUILD_DIR=${buildDir})`);
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-sdk-'));
  const seeded = spawnSync(seeder, ['--gtest_filter=McpSdkStore.*'], {
    env: { ...process.env, QUILLET_MCP_SEED_HOME: home },
    encoding: 'utf8',
  });
  assert.equal(seeded.status, 0, `seeding the store failed:\n${seeded.stdout}\n${seeded.stderr}`);
  ({ child: llama, url: embedUrl } = await startFakeLlama());
});

after(() => {
  llama?.kill();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('an SDK client connects, lists and calls every tool, and closes', async () => {
  const transport = new StdioClientTransport({
    command: quillet,
    args: ['--mcp'],
    // The SDK passes on only a few variables of its own choosing; these must be given.
    env: { HOME: home, VANTEL_EMBED_URL: embedUrl, TZ: 'UTC' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: 'quillet-sdk-test', version: '1.0.0' });
  // Every request waits for its reply as long as any other wait here, not the SDK's 60 s.
  const patient = { timeout: HANG_MS };
  await client.connect(transport, patient);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'vantel', title: 'Quillet', version: '1.0.0' });
    assert.match(client.getInstructions(), /^Quillet gives you the user's own documents/);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    await client.ping(patient);

    const { tools } = await client.listTools(undefined, patient);
    assert.deepEqual(
      tools.map((t) => t.name),
      ['search_personal_context', 'list_conversations', 'recent_messages', 'read_note'],
    );
    for (const t of tools) assert.deepEqual(t.annotations, { openWorldHint: false, readOnlyHint: true });
    assert.deepEqual(tools[0].inputSchema.required, ['query']);

    const search = await client.callTool(
      { name: 'search_personal_context', arguments: { query: 'when is Tamsin flying back from Lisbon', limit: 3 } },
      undefined,
      patient,
    );
    assert.equal(search.isError, undefined);
    const found = textOf(search);
    assert.match(found, /^\[1\] /);
    assert.ok(found.includes('Note: Flights (path: /notes/Trip.md)\nTamsin flies back on Friday from Lisbon.'), found);
    assert.ok(found.split('\n\n---\n\n').length <= 3, found);

    const list = await client.callTool({ name: 'list_conversations', arguments: { filter: 'TEAM' } }, undefined, patient);
    assert.equal(
      textOf(list),
      '- Team lunch (whatsapp, last active 2026-09-21 14:30)\n' +
        '- Team (whatsapp, last active 2026-09-21 14:15)\n' +
        '- Design team (imessage, last active 2026-09-21 14:13)',
    );

    const recent = await client.callTool({ name: 'recent_messages', arguments: { chat: 'team', limit: 1 } }, undefined, patient);
    assert.equal(textOf(recent), '[1] Team, window 4\nSam: message number 4');

    const note = await client.callTool({ name: 'read_note', arguments: { path: '/notes/Trip.md' } }, undefined, patient);
    assert.equal(
      textOf(note),
      '# Trip\n\n## Flights\nTamsin flies back on Friday from Lisbon.\n\n\n## \n  Hotel booked near the river.  \n',
    );

    const missing = await client.callTool({ name: 'read_note', arguments: { path: '/notes/None.md' } }, undefined, patient);
    assert.equal(missing.isError, true);
    assert.equal(textOf(missing), "/notes/None.md isn't in the index. Use a path from search results.");

    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} }, undefined, patient);
    assert.equal(unknown.isError, true);
    assert.equal(textOf(unknown), 'unknown tool no_such_tool');
  } finally {
    await client.close();
  }
  assert.equal(stderr, '', 'nothing on standard error');
});
