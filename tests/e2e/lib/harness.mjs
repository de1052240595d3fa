// Shared helpers of the end-to-end suite: where the binary is, temporary
// directories, starting the server under the official MCP client, and the
// shape checks that every tool result must pass.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { checkSession } from './schema.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The binary under test: KORVI_BINARY, else the default build next to the sources.
export const BINARY = process.env.KORVI_BINARY
  ? path.resolve(process.env.KORVI_BINARY)
  : path.resolve(here, '../../../build/korvi-mcp');

// The 22 writable extensions of the default whitelist, in their order.
export const DEFAULT_EXTS =
  'tpl html htm css js mjs json txt md xml svg png jpg jpeg gif webp ico bmp woff woff2 ttf eot';

// A fresh directory (real path) removed when the test ends. rm(1) copes with
// the very deep trees that the hostile-path cases leave; node's own removal
// recurses once per level.
export function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-e2e-')));
  t.after(() => {
    spawnSync('rm', ['-rf', '--', dir]);
  });
  return dir;
}

// Starts the binary in `cwd` with `args` and connects the official client to
// it over the stdio transport. The client is closed when the test ends.
// `env` adds to the small default environment the transport passes on;
// `command` is the program when it is not BINARY itself (a link to it).
export async function startServer(t, { cwd, command = BINARY, args = [], env = {}, maxBufferSize } = {}) {
  const transport = new StdioClientTransport({
    command,
    args,
    cwd,
    env,
    stderr: 'pipe',
    ...(maxBufferSize ? { maxBufferSize } : {}),
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString('utf8');
  });
  const wire = tapMessages(transport);
  const client = new Client({ name: 'korvi-e2e', version: '0.0.0' });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    assert.ok(wire.length > 0, 'messages seen');
    assert.deepEqual(checkSession(wire).problems, [], 'messages against the schema');
  });
  return { client, transport, wire, stderr: () => stderr };
}

// Records every message the transport carries, both ways, for the schema
// check at the end of the session: what goes to send() as '>', what reaches
// the client's onmessage handler as '<' (over HTTP also each message of an
// event stream).
export function tapMessages(transport) {
  const wire = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    wire.push(['>', message]);
    return send(message, options);
  };
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get: () =>
      handler &&
      ((message, extra) => {
        wire.push(['<', message]);
        return handler(message, extra);
      }),
    set: (h) => {
      handler = h;
    },
  });
  return wire;
}

// Starts a server whose template root is `<tmp>/root` (created by the server)
// and returns it together with the root's path.
export async function startWorkspace(t, opts = {}) {
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  const server = await startServer(t, { cwd: dir, args: ['-tpl', root], ...opts });
  return { ...server, dir, root };
}

export function callTool(client, name, args, options) {
  return client.callTool({ name, arguments: args }, undefined, options);
}

function where(name, args) {
  const shown = JSON.stringify(args);
  return `${name} ${shown.length > 200 ? shown.slice(0, 200) + '…' : shown}`;
}

// The text of a successful tool result: not an error, exactly one text item,
// no structured content.
export function successText(result, label = 'call') {
  assert.notEqual(result.isError, true, `${label} failed: ${JSON.stringify(result.content)}`);
  assert.equal(result.structuredContent, undefined, `${label}: structured content`);
  assert.equal(result.content.length, 1, `${label}: content items`);
  assert.equal(result.content[0].type, 'text', `${label}: content type`);
  return result.content[0].text;
}

// The message of an error result: isError true and exactly one text item.
export function errorText(result, label = 'call') {
  assert.equal(result.isError, true, `${label} did not fail: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1, `${label}: content items`);
  assert.equal(result.content[0].type, 'text', `${label}: content type`);
  return result.content[0].text;
}

export async function ok(client, name, args) {
  return successText(await callTool(client, name, args), where(name, args));
}

export async function fails(client, name, args) {
  return errorText(await callTool(client, name, args), where(name, args));
}

// The wire form of a JSON value as the server writes its text results:
// two-space indentation, and <, >, &, U+2028, U+2029 escaped.
export function wireJSON(value) {
  return JSON.stringify(value, null, 2).replace(/[<>&\u2028\u2029]/g, (c) =>
    `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

// Every file and directory below `dir` (relative paths, sorted) with the
// content of files, skipping the subtrees named in `skip` (relative paths).
export function snapshot(dir, skip = []) {
  const out = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      if (skip.includes(r)) continue;
      const st = fs.lstatSync(path.join(dir, r));
      if (st.isDirectory()) {
        out.push(`${r}/`);
        walk(r);
      } else {
        out.push(`${r} ${fs.readFileSync(path.join(dir, r)).toString('base64')}`);
      }
    }
  };
  walk('');
  return out;
}
