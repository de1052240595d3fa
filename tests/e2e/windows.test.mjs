// The Windows build end to end: korvi-mcp.exe under wine, driven by the
// official client over pipes. The workspace tools on a root given as a
// Windows absolute path (overwriting, a Chinese name, "\n" kept without
// "\r"), and the HTTP tools against a scripted business server through
// WinHTTP, and a Windows user's whole path: korvi-mcp.exe logging in to
// korvi-devserver.exe (both under wine) and working through WinHTTP.
// Assertions look at results and the disk, not at the form of the root
// (Z:\...) or the system's wording of errors. Runs when KORVI_WINDOWS_EXE
// names the .exe (the windows build's ctest sets it), else it is skipped;
// the stand-in's test needs KORVI_WINDOWS_DEVSERVER too.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { errorText, successText, tempDir } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const EXE = process.env.KORVI_WINDOWS_EXE;
const WINE = process.env.KORVI_WINE ?? path.resolve(here, '../../cmake/wine-run.sh');
const skip = EXE ? false : 'set KORVI_WINDOWS_EXE to the Windows build (ctest --preset windows)';
const DEVSERVER_EXE = process.env.KORVI_WINDOWS_DEVSERVER;
const devserverSkip =
  skip || (DEVSERVER_EXE ? false : 'set KORVI_WINDOWS_DEVSERVER to korvi-devserver.exe');

// wine shows the Linux file system as drive Z:.
const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

const wineEnv = (extra = {}) => ({
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  KORVI_WINEPREFIX: process.env.KORVI_WINEPREFIX ?? '',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  WINEDEBUG: '-all',
  ...extra,
});

async function startExe(t, dir, args, env = {}) {
  const transport = new StdioClientTransport({
    command: WINE,
    args: [EXE, ...args],
    cwd: dir,
    env: wineEnv(env),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    stderr += c.toString('utf8');
  });
  const client = new Client({ name: 'korvi-e2e-windows', version: '0.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, stderr: () => stderr };
}

const call = (client, name, args = {}) =>
  client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
const ok = async (client, name, args) => JSON.parse(successText(await call(client, name, args), name));

test('workspace tools on a Windows absolute root', { skip, timeout: 300000 }, async (t) => {
  const dir = tempDir(t);
  const root = path.join(dir, 'site', 'templates');
  const { client } = await startExe(t, dir, ['-tpl', winPath(root), '-login=false']);

  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);

  assert.deepEqual(await ok(client, 'write_file', { path: '/index.tpl', content: 'one\n' }), {
    path: '/index.tpl',
    bytes: 4,
    created: true,
  });
  // Overwriting an existing file.
  const again = await ok(client, 'write_file', { path: 'index.tpl', content: 'a\nb\n' });
  assert.equal(again.created, false);
  assert.equal(fs.readFileSync(path.join(root, 'index.tpl'), 'latin1'), 'a\nb\n', 'no \\r added');
  assert.equal((await ok(client, 'read_file', { path: '/index.tpl' })).content, 'a\nb\n');

  // A Chinese name, stored as UTF-8 on the disk.
  await ok(client, 'write_file', { path: '/页面/首页.tpl', content: '你好\n' });
  assert.equal(fs.readFileSync(path.join(root, '页面', '首页.tpl'), 'utf8'), '你好\n');

  await ok(client, 'edit_file', { path: 'index.tpl', oldString: 'b', newString: 'c' });
  assert.equal(fs.readFileSync(path.join(root, 'index.tpl'), 'latin1'), 'a\nc\n');
  await ok(client, 'create_directory', { path: '/css' });
  await ok(client, 'move_path', { from: '/index.tpl', to: '/css/moved.tpl' });
  const listing = await ok(client, 'list_directory', { path: '/', recursive: true });
  assert.deepEqual(
    listing.entries.map((e) => e.path),
    ['/css', '/页面', '/css/moved.tpl', '/页面/首页.tpl'],
  );
  assert.match(listing.root, /templates$/);
  await ok(client, 'delete_path', { path: '/css', recursive: true });
  assert.deepEqual(fs.readdirSync(root), ['页面']);

  // A name Windows would store as something else is refused, and nothing
  // appears on the disk.
  for (const p of ['/a.tpl:stream', '/nul.tpl', '/x.tpl.']) {
    errorText(await call(client, 'write_file', { path: p, content: 'x' }), p);
  }
  assert.deepEqual(fs.readdirSync(root), ['页面']);
});

test('HTTP tools through WinHTTP', { skip, timeout: 300000 }, async (t) => {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const json = (v) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      if (req.url === '/api/mcp/v1/credential/exchange') {
        return json({ code: 0, data: { tenant_id: 't1', type: 'mcp', scopes: ['a'] } });
      }
      if (req.url === '/api/mcp/v1/cates/tree') return json({ code: 0, message: 'ok', data: [] });
      if (req.url.endsWith('/api/render')) return json({ html: '<p>hi</p>', error: '' });
      if (req.url.endsWith('/api/upload')) return json({ code: 0, message: 'ok' });
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"code":404,"message":"no such route"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const url = `http://127.0.0.1:${server.address().port}`;

  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  const { client } = await startExe(t, dir, [
    '-tpl',
    winPath(root),
    '-server',
    url,
    '-credential',
    'tok',
  ]);
  assert.deepEqual(await ok(client, 'list_cates', {}), []);
  const rendered = await ok(client, 'render_template', { source: '<p>{{ x }}</p>' });
  assert.equal(rendered.html, '<p>hi</p>');

  await ok(client, 'write_file', { path: '/页.tpl', content: 'a\nb\n' });
  const pushed = await ok(client, 'push_file', { path: '/页.tpl' });
  assert.equal(pushed.ok, true);

  const exchange = requests.find((r) => r.url === '/api/mcp/v1/credential/exchange');
  assert.equal(exchange.body.toString('utf8'), '{"token":"tok"}');
  const cates = requests.find((r) => r.url === '/api/mcp/v1/cates/tree');
  assert.equal(cates.headers.authorization, 'Bearer tok');
  const upload = requests.find((r) => r.url.endsWith('/api/upload'));
  assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
  const body = upload.body.toString('utf8');
  assert.ok(body.includes('filename="页.tpl"'), body);
  assert.ok(body.includes('\r\n\r\na\nb\n\r\n--'), 'file bytes as stored');
});

// korvi-devserver.exe on a free port over a database file in `dir`, with
// the demo site, one account and one credential; resolves to its URL once
// it prints its "listening on" line. Killed when the test ends.
async function startDevserverExe(t, dir, args) {
  const child = spawn(WINE, [DEVSERVER_EXE, ...args], {
    cwd: dir,
    env: wineEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c.toString('utf8');
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line: ${stderr}`)), 60000);
    child.stdout.on('data', (c) => {
      stdout += c.toString('utf8');
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\r?\n/.exec(stdout);
      if (!m) return;
      clearTimeout(timer);
      resolve(m[1]);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`korvi-devserver.exe ended (${code ?? signal}) before listening: ${stderr}`));
    });
  });
  return { url, log: () => stderr };
}

test('korvi-mcp.exe logs in to korvi-devserver.exe', { skip: devserverSkip, timeout: 300000 }, async (t) => {
  const dir = tempDir(t);
  const ds = await startDevserverExe(t, dir, [
    '--port',
    '0',
    '--db',
    winPath(path.join(dir, 'store.db')),
    '--seed',
    '--account',
    'demo:admin=secret',
    '--credential',
    'demo=windows-credential',
  ]);
  assert.ok(fs.existsSync(path.join(dir, 'store.db')), 'the store is a file in the folder given');

  // A user name, and the password from the environment.
  const root = path.join(dir, 'root');
  const { client } = await startExe(
    t,
    dir,
    ['-tpl', winPath(root), '-server', ds.url, '-user', 'demo:admin'],
    { KORVI_MCP_PASSWORD: 'secret' },
  );
  const template = '<h1>{{title}}</h1>\n<p>{{name | upper}}</p>';
  const data = { title: 'A & B', name: '页面' };
  const html = '<h1>A &amp; B</h1>\n<p>页面</p>';
  assert.deepEqual(await ok(client, 'render_template', { source: template, data }), { html });

  await ok(client, 'write_file', { path: '/页.tpl', content: template });
  assert.deepEqual(await ok(client, 'push_file', { path: '/页.tpl' }), {
    path: '/页.tpl',
    target: '/页.tpl',
    ok: true,
  });
  // The pushed template is what the stand-in's include reads.
  const included = await ok(client, 'render_template', { source: '{{include "/页.tpl"}}', data });
  assert.deepEqual(included, { html });

  const all = await ok(client, 'list_contents', {});
  assert.ok(all.total > 0 && all.list.length > 0, JSON.stringify(all));

  // The credential mode: the exchange and a listing through the same server.
  const second = await startExe(t, dir, [
    '-tpl',
    winPath(root),
    '-server',
    ds.url,
    '-credential',
    'windows-credential',
  ]);
  const listed = await ok(second.client, 'list_contents', { size: 1 });
  assert.equal(listed.total, all.total);
  assert.equal(listed.list.length, 1);
  assert.match(ds.log(), /POST \/api\/mcp\/v1\/credential\/exchange 200/);
});
