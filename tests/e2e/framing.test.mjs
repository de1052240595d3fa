// What each protocol revision allows in how messages are framed, end to end:
// batches (served in a 2025-03-26 session only, over pipes and over HTTP),
// error replies to messages whose id could not be read ("id": null where the
// revision requires an id, no id member otherwise), and progress for a
// request that asks for it in every revision. Every message of each session
// is checked against the official schema of its revision.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { BINARY, callTool, startServer, tapMessages, tempDir } from './lib/harness.mjs';
import { MODERN, REVISIONS, assertValid } from './lib/schema.mjs';

const LEGACY = REVISIONS.filter((v) => v !== MODERN);
const NULL_ID = ['2024-11-05', '2025-03-26', '2025-06-18'];

// The binary over raw pipes, every message both ways in `log` (a line sent
// as text is logged as that text).
function pipes(t, dir) {
  const child = spawn(BINARY, ['-tpl', path.join(dir, 'root'), '-login=false'], {
    cwd: dir,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  t.after(() => child.kill('SIGKILL'));
  const log = [];
  const ready = [];
  const waiters = [];
  let rest = '';
  child.stdout.on('data', (c) => {
    rest += c.toString('utf8');
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const msg = JSON.parse(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
      log.push(['<', msg]);
      const w = waiters.shift();
      if (w) w(msg);
      else ready.push(msg);
    }
  });
  let id = 0;
  const s = {
    log,
    send(msg) {
      log.push(['>', msg]);
      child.stdin.write(`${typeof msg === 'string' ? msg : JSON.stringify(msg)}\n`);
    },
    // The next message the server writes.
    next() {
      if (ready.length) return Promise.resolve(ready.shift());
      return new Promise((resolve, reject) => {
        waiters.push(resolve);
        setTimeout(() => reject(new Error('no reply from the server')), 20000).unref();
      });
    },
    async call(method, params) {
      s.send({ jsonrpc: '2.0', id: ++id, method, ...(params ? { params } : {}) });
      return s.next();
    },
    async initialize(version) {
      const init = await s.call('initialize', {
        protocolVersion: version,
        capabilities: {},
        clientInfo: { name: 'korvi-e2e-framing', version: '0.0.0' },
      });
      assert.equal(init.result.protocolVersion, version);
      s.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    },
    async end() {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
  };
  return s;
}

// An error to a message whose id could not be read, as the revision has it.
function assertUnreadError(reply, version, code, label) {
  assert.equal(reply.error?.code, code, `${label}: ${JSON.stringify(reply)}`);
  if (NULL_ID.includes(version)) assert.equal(reply.id, null, label);
  else assert.equal('id' in reply, false, `${label}: ${JSON.stringify(reply)}`);
}

const writeAndPing = [
  {
    jsonrpc: '2.0',
    id: 'w',
    method: 'tools/call',
    params: { name: 'write_file', arguments: { path: '/b.tpl', content: 'batch' } },
  },
  { jsonrpc: '2.0', id: 'p', method: 'ping' },
  { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'none' } },
  {
    jsonrpc: '2.0',
    id: 'l',
    method: 'tools/call',
    params: { name: 'list_directory', arguments: {} },
  },
];

test('batches over pipes: one reply array in 2025-03-26, refused elsewhere; unread ids by revision', async (t) => {
  for (const version of REVISIONS) {
    const dir = tempDir(t);
    const s = pipes(t, dir);
    if (version !== MODERN) await s.initialize(version);
    s.send(writeAndPing);
    const reply = await s.next();
    if (version === '2025-03-26') {
      assert.ok(Array.isArray(reply), JSON.stringify(reply));
      assert.deepEqual(reply.map((r) => r.id).sort(), ['l', 'p', 'w']);
      for (const r of reply) assert.ok(r.result && !r.result.isError, JSON.stringify(r));
      assert.equal(fs.readFileSync(path.join(dir, 'root', 'b.tpl'), 'utf8'), 'batch');
      // A batch of notifications only gets no reply: the next line answers
      // the ping after it.
      s.send([{ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'none' } }]);
      const ping = await s.call('ping');
      assert.deepEqual(ping.result, {});
    } else {
      assertUnreadError(reply, version, -32600, `${version} batch`);
      assert.equal(reply.error.message, 'batch requests are not supported');
      assert.equal(fs.existsSync(path.join(dir, 'root', 'b.tpl')), false);
    }
    s.send('not json');
    assertUnreadError(await s.next(), version, -32700, `${version} parse error`);
    await s.end();
    // The batch the client sent where its revision has none is left out of
    // the check: the client's fault, not the server's.
    const valid = s.log.filter(([d, m]) => !(d === '>' && Array.isArray(m) && version !== '2025-03-26'));
    assertValid(valid, [version]);
  }
});

test('legacy client: a recursive listing reports its progress when asked, every message valid', async (t) => {
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  // Enough directories that the walk outlasts the client's handling of the
  // first report (a notification it handles after the reply is dropped).
  const dirs = 400;
  for (let i = 0; i < dirs; i++) fs.mkdirSync(path.join(root, `d${i}`), { recursive: true });
  const { client, wire } = await startServer(t, { cwd: dir, args: ['-tpl', root, '-login=false'] });
  const heard = [];
  const listed = await callTool(
    client,
    'list_directory',
    { path: '/', recursive: true },
    { onprogress: (p) => heard.push(p) },
  );
  assert.notEqual(listed.isError, true, JSON.stringify(listed));
  assert.deepEqual(heard[0], { progress: dirs, message: `已列出 ${dirs} 项` });
  // Without a listener no token is sent, and no progress comes.
  const before = wire.length;
  await callTool(client, 'list_directory', { path: '/', recursive: true });
  assert.deepEqual(
    wire.slice(before).filter(([d, m]) => d === '<' && m.method === 'notifications/progress'),
    [],
  );
  // The schema check of the session runs when the test ends.
});

test('2024-11-05: progress without a message, which that revision does not define', async (t) => {
  const dir = tempDir(t);
  const dirs = 400;
  for (let i = 0; i < dirs; i++) fs.mkdirSync(path.join(dir, 'root', `d${i}`), { recursive: true });
  const s = pipes(t, dir);
  await s.initialize('2024-11-05');
  s.send({
    jsonrpc: '2.0',
    id: 'walk',
    method: 'tools/call',
    params: { _meta: { progressToken: 'walk' }, name: 'list_directory', arguments: { recursive: true } },
  });
  const progress = [];
  for (let m = await s.next(); m.id !== 'walk'; m = await s.next()) progress.push(m.params);
  assert.ok(progress.length >= 1);
  assert.deepEqual(progress[0], { progressToken: 'walk', progress: dirs });
  await s.end();
  assertValid(s.log, ['2024-11-05']);
});

// The binary serving HTTP on a free port; resolves with its endpoint's URL.
async function serveHttp(t) {
  const dir = tempDir(t);
  const args = ['-http', '127.0.0.1:0', '-tpl', path.join(dir, 'root'), '-login=false'];
  const child = spawn(BINARY, args, {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: dir, KORVI_MCP_HTTP_TOKEN: 'e2e-framing-token' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  t.after(() => child.kill('SIGTERM'));
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      stderr += c.toString('utf8');
      const m = /MCP 服务地址: (http:\/\/\S+)/.exec(stderr);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${stderr}`)));
  });
  return { dir, url };
}

// The official client over HTTP in a session of `version` (it asks for its
// newest revision; the tap makes the request name `version`).
async function httpClient(url, version) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: 'Bearer e2e-framing-token' } },
  });
  const wire = tapMessages(transport);
  const send = transport.send.bind(transport);
  transport.send = (m, o) =>
    send(m?.method === 'initialize' ? { ...m, params: { ...m.params, protocolVersion: version } } : m, o);
  const client = new Client({ name: 'korvi-e2e-framing', version: '0.0.0' });
  client.onerror = () => {}; // replies to the batch's own ids are unknown to the client
  await client.connect(transport);
  return { client, transport, wire };
}

test('official client over HTTP: a 2025-03-26 batch is answered as one; progress streams', async (t) => {
  const { dir, url } = await serveHttp(t);
  const { client, transport, wire } = await httpClient(url, '2025-03-26');
  await transport.send(writeAndPing);
  const answered = wire.filter(([d, m]) => d === '<' && ['w', 'p', 'l'].includes(m.id));
  assert.deepEqual(answered.map(([, m]) => m.id).sort(), ['l', 'p', 'w']);
  for (const [, m] of answered) assert.ok(m.result && !m.result.isError, JSON.stringify(m));
  assert.equal(fs.readFileSync(path.join(dir, 'root', 'b.tpl'), 'utf8'), 'batch');
  // Only notifications: accepted, nothing answered.
  await transport.send([{ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'none' } }]);

  const dirs = 400;
  for (let i = 0; i < dirs; i++) fs.mkdirSync(path.join(dir, 'root', `d${i}`));
  const heard = [];
  const listed = await client.callTool(
    { name: 'list_directory', arguments: { recursive: true } },
    undefined,
    { onprogress: (p) => heard.push(p) },
  );
  assert.notEqual(listed.isError, true);
  assert.ok(heard.length >= 1, 'progress heard');
  await transport.terminateSession();
  await client.close();
  assertValid(wire, ['2025-03-26']);

  // Another revision: the batch is refused as a whole and nothing runs.
  const other = await httpClient(url, '2025-06-18');
  const write = { name: 'write_file', arguments: { path: '/c.tpl', content: 'x' } };
  await assert.rejects(
    other.transport.send([{ ...writeAndPing[0], params: write }]),
    /batch requests are not supported/,
  );
  assert.equal(fs.existsSync(path.join(dir, 'root', 'c.tpl')), false);
  await other.client.close();
});
