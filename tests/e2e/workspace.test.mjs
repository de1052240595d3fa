// The eight workspace tools end to end: exact reply texts, the files they
// leave on disk, refusals, hostile paths, size limits and concurrent calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  callTool,
  errorText,
  fails,
  ok,
  snapshot,
  startServer,
  startWorkspace,
  tempDir,
  wireJSON,
} from './lib/harness.mjs';

const WHITELIST =
  'tpl, html, htm, css, js, mjs, json, txt, md, xml, svg, png, jpg, jpeg, gif, webp, ico, bmp, woff, woff2, ttf, eot';

// A 1x1 RGBA PNG (signature, IHDR, IDAT, IEND), 70 bytes.
const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8DQAAAEgQGA8wvcoAAAAABJRU5ErkJggg==';

// The RFC 3339 text (whole seconds) of a modification time at a fixed offset.
function rfc3339(mtimeMs, offsetMinutes) {
  const secs = Math.floor(mtimeMs / 1000);
  const d = new Date((secs + offsetMinutes * 60) * 1000);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const base =
    `${p(d.getUTCFullYear(), 4)}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}` +
    `T${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
  if (offsetMinutes === 0) return `${base}Z`;
  const a = Math.abs(offsetMinutes);
  return `${base}${offsetMinutes < 0 ? '-' : '+'}${p(Math.floor(a / 60))}:${p(a % 60)}`;
}

// The expected listing entry of the workspace path `rel`, read from disk.
function entry(root, rel, offsetMinutes) {
  const st = fs.lstatSync(path.join(root, rel));
  return {
    name: path.posix.basename(rel),
    path: rel,
    dir: st.isDirectory(),
    ...(st.isDirectory() || st.size === 0 ? {} : { size: st.size }),
    modified: rfc3339(st.mtimeMs, offsetMinutes),
  };
}

function listing(root, dirPath, rels, offsetMinutes) {
  return wireJSON({
    root,
    path: dirPath,
    count: rels.length,
    entries: rels.map((rel) => entry(root, rel, offsetMinutes)),
  });
}

const read = (root, rel) => fs.readFileSync(path.join(root, rel), 'utf8');

test('write, list, read, edit, move and delete give exact replies and files', async (t) => {
  // A half-hour zone east of UTC, written as a POSIX rule (no zone database needed).
  const offset = 330;
  const { client, root } = await startWorkspace(t, { env: { TZ: '<+0530>-05:30' } });

  assert.equal(
    await ok(client, 'write_file', { path: '/partials/new/a.tpl', content: '中' }),
    '{\n  "path": "/partials/new/a.tpl",\n  "created": true,\n  "bytes": 3\n}',
  );
  assert.equal(read(root, 'partials/new/a.tpl'), '中');
  assert.equal(
    await ok(client, 'write_file', { path: 'index.tpl', content: 'old content' }),
    '{\n  "path": "/index.tpl",\n  "created": true,\n  "bytes": 11\n}',
  );
  assert.equal(
    await ok(client, 'write_file', { path: '/index.tpl', content: '<h1>你好 & more</h1>\n' }),
    '{\n  "path": "/index.tpl",\n  "created": false,\n  "bytes": 23\n}',
  );
  assert.equal(read(root, 'index.tpl'), '<h1>你好 & more</h1>\n');
  assert.equal(
    await ok(client, 'write_file', { path: '/empty.txt', content: '' }),
    '{\n  "path": "/empty.txt",\n  "created": true,\n  "bytes": 0\n}',
  );
  await ok(client, 'write_file', { path: 'css\\a.css', content: 'a{}\na{}\n' });
  await ok(client, 'write_file', { path: '/.hidden.tpl', content: 'h' });
  await ok(client, 'write_file', { path: '/.cache/c.tpl', content: 'c' });
  assert.equal(
    await ok(client, 'create_directory', { path: '/Img/' }),
    '{\n  "path": "/Img",\n  "ok": true\n}',
  );

  // Directories first, then files, each by bytes; hidden entries never show.
  const flat = await ok(client, 'list_directory', {});
  assert.equal(
    flat,
    listing(root, '/', ['/Img', '/css', '/partials', '/empty.txt', '/index.tpl'], offset),
  );
  assert.match(flat, /"modified": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30"/);
  assert.equal(
    await ok(client, 'list_directory', { path: '/', recursive: true }),
    listing(
      root,
      '/',
      [
        '/Img',
        '/css',
        '/partials',
        '/partials/new',
        '/css/a.css',
        '/empty.txt',
        '/index.tpl',
        '/partials/new/a.tpl',
      ],
      offset,
    ),
  );
  assert.equal(
    await ok(client, 'list_directory', { path: 'partials\\', recursive: true }),
    listing(root, '/partials', ['/partials/new', '/partials/new/a.tpl'], offset),
  );
  assert.equal(
    await ok(client, 'list_directory', { path: '/.cache' }),
    listing(root, '/.cache', ['/.cache/c.tpl'], offset),
  );

  const readText = await ok(client, 'read_file', { path: 'index.tpl' });
  assert.equal(
    readText,
    '{\n  "path": "/index.tpl",\n  "size": 23,\n' +
      '  "content": "\\u003ch1\\u003e你好 \\u0026 more\\u003c/h1\\u003e\\n"\n}',
  );
  assert.equal(JSON.parse(readText).content, '<h1>你好 & more</h1>\n');

  assert.equal(
    await fails(client, 'edit_file', { path: 'css\\a.css', oldString: 'a{}', newString: 'b{}' }),
    'oldString 在 css\\a.css 中出现 2 次；如需全部替换请设置 replaceAll=true',
  );
  assert.equal(read(root, 'css/a.css'), 'a{}\na{}\n');
  assert.equal(
    await ok(client, 'edit_file', {
      path: 'css\\a.css',
      oldString: 'a{}',
      newString: 'b{}',
      replaceAll: true,
    }),
    '{\n  "path": "/css/a.css",\n  "replacements": 2\n}',
  );
  assert.equal(read(root, 'css/a.css'), 'b{}\nb{}\n');
  assert.equal(
    await ok(client, 'edit_file', { path: '/index.tpl', oldString: '你好', newString: '$1 $&' }),
    '{\n  "path": "/index.tpl",\n  "replacements": 1\n}',
  );
  assert.equal(read(root, 'index.tpl'), '<h1>$1 $& & more</h1>\n');
  await ok(client, 'write_file', { path: '/aaa.txt', content: 'aaa' });
  assert.equal(
    await ok(client, 'edit_file', { path: '/aaa.txt', oldString: 'aa', newString: 'X' }),
    '{\n  "path": "/aaa.txt",\n  "replacements": 1\n}',
  );
  assert.equal(read(root, 'aaa.txt'), 'Xa');

  assert.equal(
    await ok(client, 'move_path', { from: 'css\\a.css', to: '/new/deep/b.css' }),
    '{\n  "from": "/css/a.css",\n  "to": "/new/deep/b.css",\n  "ok": true\n}',
  );
  assert.equal(read(root, 'new/deep/b.css'), 'b{}\nb{}\n');
  assert.ok(!fs.existsSync(path.join(root, 'css/a.css')));

  assert.equal(
    await ok(client, 'delete_path', { path: '/partials', recursive: true }),
    '{\n  "path": "/partials",\n  "ok": true\n}',
  );
  assert.equal(await ok(client, 'delete_path', { path: '/Img' }), '{\n  "path": "/Img",\n  "ok": true\n}');
  assert.deepEqual(fs.readdirSync(root).sort(), [
    '.cache',
    '.hidden.tpl',
    'aaa.txt',
    'css',
    'empty.txt',
    'index.tpl',
    'new',
  ]);
});

test('modification times carry the zone offset of the machine, or Z at UTC', async (t) => {
  for (const [tz, offset] of [
    ['UTC0', 0],
    ['<-05>5', -300],
    ['<+0845>-08:45', 525],
  ]) {
    const { client, root } = await startWorkspace(t, { env: { TZ: tz } });
    await ok(client, 'write_file', { path: '/a.tpl', content: '0123456789' });
    const text = await ok(client, 'list_directory', { path: '/' });
    assert.equal(text, listing(root, '/', ['/a.tpl'], offset), tz);
    assert.match(
      JSON.parse(text).entries[0].modified,
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/,
    );
  }
});

test('upload_file writes text and base64 content byte for byte', async (t) => {
  const { client, root } = await startWorkspace(t);
  const png = Buffer.from(PNG_BASE64, 'base64');
  assert.equal(
    await ok(client, 'upload_file', { path: '/img/dot.png', content: PNG_BASE64, encoding: 'base64' }),
    `{\n  "path": "/img/dot.png",\n  "created": true,\n  "bytes": ${png.length}\n}`,
  );
  assert.deepEqual(fs.readFileSync(path.join(root, 'img/dot.png')), png);

  // Wrapped lines, missing padding and the text encodings.
  const wrapped = PNG_BASE64.match(/.{1,20}/g).join('\r\n');
  await ok(client, 'upload_file', { path: '/img/wrapped.png', content: wrapped, encoding: 'base64' });
  assert.deepEqual(fs.readFileSync(path.join(root, 'img/wrapped.png')), png);
  for (const [content, encoding] of [
    ['aGVsbG8=', 'base64'],
    ['aGVsbG8', 'base64'],
    ['aGVs\nbG8=', 'base64'],
    ['hello', 'text'],
    ['hello', ''],
    ['hello', undefined],
  ]) {
    const text = await ok(client, 'upload_file', { path: '/h.txt', content, encoding });
    assert.equal(JSON.parse(text).bytes, 5);
    assert.equal(read(root, 'h.txt'), 'hello', `${content} ${encoding}`);
  }
});

test('refusals give their exact messages and leave the tree untouched', async (t) => {
  const { client, root } = await startWorkspace(t);
  await ok(client, 'write_file', { path: '/index.tpl', content: '<p>{{x}}</p>' });
  await ok(client, 'write_file', { path: '/x.tpl', content: 'abc abc' });
  await ok(client, 'write_file', { path: '/d/f.tpl', content: 'f' });
  await ok(client, 'create_directory', { path: '/dir.tpl' });
  const before = snapshot(root);

  const cases = [
    ['write_file', { path: '/', content: 'x' }, '未指定文件路径'],
    ['write_file', { path: '..', content: 'x' }, '未指定文件路径'],
    ['upload_file', { path: '', content: 'x' }, '未指定文件路径'],
    ['write_file', { path: '/run.EXE', content: 'x' }, `扩展名不在允许范围内：.EXE（允许：${WHITELIST}）`],
    ['write_file', { path: '/Makefile', content: '' }, `扩展名不在允许范围内：（允许：${WHITELIST}）`],
    ['write_file', { path: '/a.css/readme', content: '' }, `扩展名不在允许范围内：（允许：${WHITELIST}）`],
    ['write_file', { path: '/a.', content: '' }, `扩展名不在允许范围内：.（允许：${WHITELIST}）`],
    ['write_file', { path: '/dir.tpl', content: '' }, '目标是一个目录'],
    ['read_file', { path: '/missing.tpl' }, '目标不存在'],
    ['read_file', { path: '/' }, '目标是一个目录'],
    ['edit_file', { path: '/', oldString: 'a', newString: 'b' }, '目标是一个目录'],
    ['edit_file', { path: '/missing.tpl', oldString: 'a', newString: 'b' }, '目标不存在'],
    ['list_directory', { path: '/index.tpl' }, '/index.tpl 不是目录'],
    ['list_directory', { path: 'nope' }, '目标不存在'],
    ['edit_file', { path: '/x.tpl', oldString: '', newString: 'y' }, 'oldString 不能为空'],
    ['edit_file', { path: 'x.tpl', oldString: 'zzz', newString: 'y' }, '未在 x.tpl 中找到 oldString'],
    ['edit_file', { path: '/x.tpl', oldString: 'ABC', newString: 'y' }, '未在 /x.tpl 中找到 oldString'],
    ['upload_file', { path: '/a.txt', content: 'aGk=', encoding: 'Base64' }, '不支持的 encoding：Base64（仅 text 或 base64）'],
    ['upload_file', { path: '/a.txt', content: 'aGk=', encoding: ' text' }, '不支持的 encoding： text（仅 text 或 base64）'],
    ['upload_file', { path: '/a.txt', content: 'aGV-bG8=', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 3'],
    ['upload_file', { path: '/a.txt', content: 'a', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 0'],
    ['upload_file', { path: '/a.txt', content: 'abcde', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 4'],
    ['upload_file', { path: '/a.txt', content: 'aGVsbG8==', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 7'],
    ['upload_file', { path: '/a.txt', content: 'aGVs bG8=', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 4'],
    ['upload_file', { path: '/a.exe', content: '!!', encoding: 'base64' }, 'base64 解码失败：illegal base64 data at input byte 0'],
    ['create_directory', { path: '/' }, '目录名不能为空'],
    ['create_directory', { path: '' }, '目录名不能为空'],
    ['create_directory', { path: '/x.tpl' }, '同名文件已存在'],
    ['delete_path', { path: '/' }, '不能删除根目录'],
    ['delete_path', { path: '..', recursive: true }, '不能删除根目录'],
    ['delete_path', { path: '/d' }, '目录 /d 非空；如需连同内容删除请设置 recursive=true'],
    ['delete_path', { path: 'd\\' }, '目录 /d 非空；如需连同内容删除请设置 recursive=true'],
    ['delete_path', { path: '/gone.tpl' }, '目标不存在'],
    ['move_path', { from: '/x.tpl', to: '' }, '路径不能为空'],
    ['move_path', { from: '/', to: '/y.tpl' }, '路径不能为空'],
    ['move_path', { from: '/x.tpl', to: '/x.exe' }, '扩展名不在允许范围内：.exe'],
    ['move_path', { from: '/d', to: '/build.2' }, '扩展名不在允许范围内：.2'],
    ['move_path', { from: '/missing.tpl', to: '/m/n.tpl' }, '目标不存在'],
  ];
  for (const [tool, args, message] of cases) {
    assert.equal(await fails(client, tool, args), message, `${tool} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(snapshot(root), before);
});

test('hostile paths never reach outside the root and the server keeps answering', async (t) => {
  const dir = tempDir(t);
  const root = path.join(dir, 'a', 'b', 'root');
  const { client } = await startServer(t, { cwd: dir, args: ['-tpl', root] });
  const outside = () => snapshot(dir, ['a/b/root']);
  const before = outside();
  assert.deepEqual(before, ['a/', 'a/b/']);

  const deep = `${'d/'.repeat(2497)}x.tpl`;
  assert.equal(Buffer.byteLength(deep), 4999);
  const hostile = [
    '..',
    '../../etc/passwd',
    '../../etc/passwd.tpl',
    'a/../../x.tpl',
    '/../../../x.tpl',
    'C:\\x.tpl',
    '\\\\server\\share\\a.tpl',
    'a\u0000b.tpl',
    `${'n'.repeat(296)}.tpl`,
    deep,
  ];
  for (const p of hostile) {
    const label = JSON.stringify(p.length > 40 ? `${p.slice(0, 40)}…` : p);
    for (const [tool, args] of [
      ['write_file', { path: p, content: 'h' }],
      ['upload_file', { path: p, content: 'aA==', encoding: 'base64' }],
      ['read_file', { path: p }],
      ['list_directory', { path: p, recursive: true }],
      ['edit_file', { path: p, oldString: 'h', newString: 'i' }],
      ['create_directory', { path: p }],
      ['move_path', { from: p, to: '/moved.tpl' }],
      ['delete_path', { path: p, recursive: true }],
    ]) {
      const result = await callTool(client, tool, args);
      if (result.isError) {
        errorText(result, `${tool} ${label}`);
        continue;
      }
      const reply = JSON.parse(result.content[0].text);
      const named = reply.path ?? reply.to;
      assert.ok(!named.includes('\u0000'), `${tool} ${label} claims a name with NUL: ${JSON.stringify(reply)}`);
      if (tool === 'write_file' || tool === 'upload_file') {
        assert.equal(
          fs.readFileSync(path.join(root, named), 'utf8'),
          'h',
          `${tool} ${label}: ${named} inside the root`,
        );
      }
    }
    assert.deepEqual(outside(), before, `after ${label}`);
  }
  assert.deepEqual(JSON.parse(await ok(client, 'list_directory', {})).root, root);
  assert.equal(
    await ok(client, 'write_file', { path: '/after.tpl', content: 'ok' }),
    '{\n  "path": "/after.tpl",\n  "created": true,\n  "bytes": 2\n}',
  );
});

test('write_file takes exactly the upload limit and refuses one byte more', async (t) => {
  const { client, root } = await startWorkspace(t);
  const limit = 16 * 1024 * 1024;
  assert.equal(
    await fails(client, 'write_file', { path: '/big.txt', content: 'a'.repeat(limit + 1) }),
    '内容超过上限 16777216 字节',
  );
  assert.ok(!fs.existsSync(path.join(root, 'big.txt')));
  assert.equal(
    await ok(client, 'write_file', { path: '/big.txt', content: 'b'.repeat(limit) }),
    '{\n  "path": "/big.txt",\n  "created": true,\n  "bytes": 16777216\n}',
  );
  const fd = fs.openSync(path.join(root, 'big.txt'));
  t.after(() => fs.closeSync(fd));
  assert.equal(fs.fstatSync(fd).size, limit);
  const tail = Buffer.alloc(4);
  fs.readSync(fd, tail, 0, 4, limit - 4);
  assert.equal(tail.toString(), 'bbbb');
  // The size of an .exe is not looked at: the extension is refused first.
  assert.match(
    await fails(client, 'write_file', { path: '/x.exe', content: 'a'.repeat(limit + 1) }),
    /^扩展名不在允许范围内：\.exe（/,
  );
});

test('the upload limit bounds what is written, never what is read', async (t) => {
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'twenty.tpl'), '0123456789abcdefghij');
  fs.writeFileSync(path.join(dir, 'config.json'), '{"maxUpload": 10}');
  const { client } = await startServer(t, {
    cwd: dir,
    args: ['-tpl', root, '-config', path.join(dir, 'config.json'), '-login=false'],
  });
  assert.equal(
    await ok(client, 'read_file', { path: '/twenty.tpl' }),
    '{\n  "path": "/twenty.tpl",\n  "size": 20,\n  "content": "0123456789abcdefghij"\n}',
  );
  assert.equal(
    await fails(client, 'edit_file', { path: '/twenty.tpl', oldString: '0123456789', newString: 'X' }),
    '内容超过上限 10 字节',
  );
  assert.equal(read(root, 'twenty.tpl'), '0123456789abcdefghij');
  assert.equal(
    await ok(client, 'edit_file', { path: '/twenty.tpl', oldString: '0123456789abcd', newString: '--' }),
    '{\n  "path": "/twenty.tpl",\n  "replacements": 1\n}',
  );
  assert.equal(read(root, 'twenty.tpl'), '--efghij');
});

test('fifty concurrent edits of one file all land', async (t) => {
  const { client, root } = await startWorkspace(t);
  await ok(client, 'write_file', { path: '/page.html', content: '<html>\n<!--END-->\n' });
  const results = await Promise.all(
    Array.from({ length: 50 }, (_, i) =>
      ok(client, 'edit_file', {
        path: '/page.html',
        oldString: '<!--END-->',
        newString: `line ${i}\n<!--END-->`,
      }),
    ),
  );
  for (const text of results) assert.equal(text, '{\n  "path": "/page.html",\n  "replacements": 1\n}');
  const lines = read(root, 'page.html').split('\n');
  assert.equal(lines.length, 53);
  assert.equal(lines[0], '<html>');
  assert.equal(lines[51], '<!--END-->');
  assert.deepEqual(
    lines.slice(1, 51).sort(),
    Array.from({ length: 50 }, (_, i) => `line ${i}`).sort(),
  );
});

test('deleting and moving a subtree during recursive listings breaks nothing', async (t) => {
  const { client, root } = await startWorkspace(t);
  for (let round = 0; round < 3; round++) {
    for (let d = 0; d < 10; d++) {
      for (let f = 0; f < 20; f++) {
        fs.mkdirSync(path.join(root, 't', `d${d}`, 'sub'), { recursive: true });
        fs.writeFileSync(path.join(root, 't', `d${d}`, 'sub', `f${f}.tpl`), `${d}/${f}`);
      }
    }
    const listings = Array.from({ length: 6 }, () =>
      callTool(client, 'list_directory', { path: '/t', recursive: true }),
    );
    const changes = [
      ...[0, 1, 2, 3, 4].map((d) => callTool(client, 'delete_path', { path: `/t/d${d}`, recursive: true })),
      ...[5, 6].map((d) => callTool(client, 'move_path', { from: `/t/d${d}`, to: `/u${round}/d${d}` })),
    ];
    for (const result of await Promise.all(listings)) {
      if (result.isError) {
        errorText(result, 'listing');
        continue;
      }
      const reply = JSON.parse(result.content[0].text);
      assert.equal(reply.count, reply.entries.length);
    }
    for (const result of await Promise.all(changes)) assert.notEqual(result.isError, true, result.content[0].text);

    const after = JSON.parse(await ok(client, 'list_directory', { path: '/t', recursive: true }));
    assert.deepEqual(
      after.entries.map((e) => e.path).sort(),
      snapshot(path.join(root, 't'))
        .map((line) => `/t/${line.split(' ')[0].replace(/\/$/, '')}`)
        .sort(),
    );
    assert.equal(after.count, 3 * 22);
    fs.rmSync(path.join(root, 't'), { recursive: true });
  }
  assert.equal(JSON.parse(await ok(client, 'list_directory', { recursive: true })).count, 3 * (1 + 2 * 22));
});
