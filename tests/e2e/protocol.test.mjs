// The wire over raw pipes: malformed lines, notifications, argument
// validation, nesting and size limits, invalid UTF-8, and the end of input.
// Every case checks that the server goes on answering afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { tempDir } from './lib/harness.mjs';
import { RawServer } from './lib/pipes.mjs';

async function startRaw(t) {
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  const server = await RawServer.start(t, { cwd: dir, args: ['-tpl', root] });
  return { server, root };
}

// The server still answers a request after whatever came before.
async function assertAlive(server) {
  const reply = await server.request('ping');
  assert.deepEqual(reply.result, {});
}

function errorResultText(reply) {
  assert.ok(reply.result, `expected a tool result: ${JSON.stringify(reply)}`);
  assert.equal(reply.result.isError, true, JSON.stringify(reply));
  assert.equal(reply.result.content.length, 1);
  assert.equal(reply.result.content[0].type, 'text');
  return reply.result.content[0].text;
}

test('malformed lines get an error with a null id and serving goes on', async (t) => {
  const { server } = await startRaw(t);
  for (const [line, code] of [
    ['not json', -32700],
    ['{"jsonrpc":"2.0","id":1,', -32700],
    ['{"jsonrpc":"2.0","id":3,"method":"ping"} x', -32700],
    ['[]', -32600],
    ['[{"jsonrpc":"2.0","id":9,"method":"ping"}]', -32600],
    ['42', -32600],
    ['"text"', -32600],
    ['null', -32600],
  ]) {
    await server.writeLine(line);
    const reply = await server.next();
    assert.equal(reply.jsonrpc, '2.0', line);
    assert.equal(reply.id, null, line);
    assert.equal(reply.error?.code, code, `${line}: ${JSON.stringify(reply)}`);
    assert.equal(typeof reply.error.message, 'string');
    assert.equal('result' in reply, false);
    await assertAlive(server);
  }
});

test('notifications and blank lines get no reply; CRLF lines are read', async (t) => {
  const { server, root } = await startRaw(t);
  await server.writeLine('');
  await server.writeLine('   ');
  await server.send({ jsonrpc: '2.0', method: 'tools/list' });
  await server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 99 } });
  await server.send({ jsonrpc: '2.0', method: 'no/such/notification', params: {} });
  // The very next line out is the reply to this request.
  await server.writeLine('{"jsonrpc":"2.0","id":"crlf","method":"ping"}\r');
  assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 'crlf', result: {} });
  assert.deepEqual(fs.readdirSync(root), []);
});

test('argument validation failures are error results, not protocol errors', async (t) => {
  const { server, root } = await startRaw(t);
  const cases = [
    ['read_file', {}, 'validating "arguments": validating root: required: missing properties: ["path"]'],
    ['read_file', { path: 5 }, null],
    ['read_file', { path: '/a.tpl', extra: 1 }, null],
    ['read_file', { Path: '/a.tpl' }, null],
    ['list_directory', { Path: '/' }, null],
    ['list_directory', { recursive: 'yes' }, null],
    ['edit_file', { path: '/a.tpl', oldstring: 'a', newString: 'b' }, null],
    ['write_file', { path: '/a.tpl', content: 'x', replaceAll: true }, null],
    ['write_file', { path: '/a.tpl', content: null }, null],
    ['upload_file', { path: '/a.tpl', content: ['x'] }, null],
  ];
  for (const [name, args, exact] of cases) {
    const text = errorResultText(await server.callTool(name, args));
    if (exact) assert.equal(text, exact);
    else assert.ok(text.startsWith('validating "arguments": '), `${name} ${JSON.stringify(args)}: ${text}`);
  }
  for (const args of [[1], 'x', 7]) {
    const text = errorResultText(await server.callTool('read_file', args));
    assert.ok(
      text.startsWith('validating "arguments": unmarshaling arguments: '),
      `${JSON.stringify(args)}: ${text}`,
    );
  }
  // Absent arguments count as an empty object.
  const absent = await server.request('tools/call', { name: 'read_file' });
  assert.equal(
    errorResultText(absent),
    'validating "arguments": validating root: required: missing properties: ["path"]',
  );
  assert.deepEqual(fs.readdirSync(root), []);

  const unknown = await server.callTool('nope', {});
  assert.equal(unknown.error?.code, -32602, JSON.stringify(unknown));
  assert.equal(unknown.error.message, 'unknown tool "nope"');
  assert.equal('result' in unknown, false);
  await assertAlive(server);
});

test('arguments nested deeper than 1000 levels are refused', async (t) => {
  const { server } = await startRaw(t);
  // `levels` counts the arguments object itself.
  const nested = (levels) =>
    `{"jsonrpc":"2.0","id":"deep${levels}","method":"tools/call","params":{"name":"write_file",` +
    `"arguments":{"path":"/a.tpl","content":"","x":${'['.repeat(levels - 1)}${']'.repeat(levels - 1)}}}}`;

  await server.writeLine(nested(1001));
  const deep = errorResultText(await server.next());
  assert.ok(deep.startsWith('validating "arguments": '), deep);
  assert.match(deep, /nesting/);
  assert.match(deep, /1000/);

  await server.writeLine(nested(999));
  const fine = errorResultText(await server.next());
  assert.doesNotMatch(fine, /nesting/);
  assert.match(fine, /"x"/); // refused only as an unknown member
  await assertAlive(server);
});

test('invalid UTF-8 in a string is stored as U+FFFD', async (t) => {
  const { server, root } = await startRaw(t);
  await server.writeLine(
    Buffer.concat([
      Buffer.from(
        '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_file",' +
          '"arguments":{"path":"/u.txt","content":"a',
      ),
      Buffer.from([0xff, 0x62, 0x80, 0xc3, 0xa9]),
      Buffer.from('"}}}'),
    ]),
  );
  const reply = await server.next();
  assert.equal(reply.id, 1);
  assert.equal(
    reply.result.content[0].text,
    '{\n  "path": "/u.txt",\n  "created": true,\n  "bytes": 10\n}',
  );
  assert.deepEqual(
    fs.readFileSync(path.join(root, 'u.txt')),
    Buffer.from([0x61, 0xef, 0xbf, 0xbd, 0x62, 0xef, 0xbf, 0xbd, 0xc3, 0xa9]),
  );
});

test('very long lines: over the upload limit is an error result, over 64 MiB a null-id error', async (t) => {
  const { server, root } = await startRaw(t);
  const line = (id, contentBytes) =>
    Buffer.concat([
      Buffer.from(
        `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"write_file",` +
          '"arguments":{"path":"/huge.txt","content":"',
      ),
      Buffer.alloc(contentBytes, 'a'),
      Buffer.from('"}}}'),
    ]);

  await server.writeLine(line(30, 30 * 1000 * 1000));
  const reply = await server.next();
  assert.equal(reply.id, 30);
  assert.equal(errorResultText(reply), '内容超过上限 16777216 字节');
  await assertAlive(server);

  await server.writeLine(line(65, 65 * 1024 * 1024));
  const oversized = await server.next();
  assert.equal(oversized.id, null, JSON.stringify(oversized));
  assert.equal(typeof oversized.error?.code, 'number', JSON.stringify(oversized));
  await assertAlive(server);
  assert.deepEqual(fs.readdirSync(root), []);
});

test('closing standard input lets a write in flight finish, then exits with status 0', async (t) => {
  const { server, root } = await startRaw(t);
  const size = 8 * 1024 * 1024;
  await server.send({
    jsonrpc: '2.0',
    id: 'last',
    method: 'tools/call',
    params: { name: 'write_file', arguments: { path: '/last.txt', content: 'z'.repeat(size) } },
  });
  const [exit, reply] = await Promise.all([server.closeInput(), server.next()]);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(reply.id, 'last');
  assert.equal(
    reply.result.content[0].text,
    '{\n  "path": "/last.txt",\n  "created": true,\n  "bytes": 8388608\n}',
  );
  assert.equal(fs.statSync(path.join(root, 'last.txt')).size, size);
  assert.equal(server.stderr(), '');
});
