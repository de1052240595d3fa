// The binary against the local stand-in business server (korvi-devserver) in
// both start-up modes: the start-up connection and its log line, the editor
// tools (render, engine config, publish), the content tools on the seeded demo
// site, and the login and configure tools of a running session.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { BINARY, DEFAULT_EXTS, fails, ok, startServer, tempDir, wireJSON } from './lib/harness.mjs';
import { DEVSERVER_SKIP, PASSWORD, USER, startDevserver, waitFor } from './lib/devserver.mjs';

const SECRET = 'kvc_e2e-0123456789abcdef';
const ALL_SCOPES = 'content:read,content:write,editor';

const EXTENSIONS = DEFAULT_EXTS.split(' ');

const TEMPLATE = '<h1>{{title}}</h1>\n<p>{{name | upper}}</p>';
const TEMPLATE_DATA = { title: 'A & B <i>"q"', name: 'korvi' };
const TEMPLATE_HTML = '<h1>A &amp; B &lt;i&gt;&#34;q&#34;</h1>\n<p>KORVI</p>';

// A test that needs the stand-in; skipped with the reason when it is not built.
const dsTest = (name, fn) => test(name, { skip: DEVSERVER_SKIP }, fn);

// The wire text of a content tool result: members sorted at every depth.
function sortedWire(value) {
  const sort = (v) =>
    Array.isArray(v)
      ? v.map(sort)
      : v && typeof v === 'object'
        ? Object.fromEntries(
            Object.keys(v)
              .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
              .map((k) => [k, sort(v[k])]),
          )
        : v;
  return wireJSON(sort(value));
}

// Parses a content tool result and checks that it is written the way every
// content result is: two-space indentation, sorted members, escaped markup.
function parsed(text) {
  const value = JSON.parse(text);
  assert.equal(text, sortedWire(value), 'result text is not in canonical form');
  return value;
}

async function okJSON(client, name, args) {
  return parsed(await ok(client, name, args));
}

// The start-up log without its date and time prefixes, one entry per line.
function logLines(stderr) {
  return stderr
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const m = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (.*)$/.exec(line);
      assert.ok(m, `log line without a date and time: ${JSON.stringify(line)}`);
      return m[1];
    });
}

// Starts the binary in a fresh directory with its template root at <dir>/root.
async function startKorvi(t, args) {
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  const server = await startServer(t, { cwd: dir, args: ['-tpl', root, ...args] });
  return { ...server, dir, root };
}

async function startupLog(server, count = 1) {
  await waitFor(() => logLines(server.stderr()).length >= count, 'the start-up log');
  return logLines(server.stderr());
}

// The stand-in's request log is exactly `expected`.
async function expectRequests(ds, expected) {
  assert.deepEqual(await ds.requestsAfter(expected.length), expected);
}

// A login token of the stand-in, fetched directly.
async function loginToken(url) {
  const res = await fetch(`${url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: USER, password: PASSWORD }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).token;
}

// The first node of the category tree, depth first, that satisfies `pred`.
function findCate(nodes, pred) {
  for (const node of nodes) {
    if (pred(node)) return node;
    const hit = findCate(node.children ?? [], pred);
    if (hit) return hit;
  }
  return null;
}

dsTest('compatibility mode: start-up login, preview, engine config and publishing', async (t) => {
  const ds = await startDevserver(t);
  const korvi = await startKorvi(t, ['-server', ds.url, '-user', USER, '-pass', PASSWORD]);
  const { client } = korvi;
  assert.deepEqual(await startupLog(korvi), [
    `已登录业务服务器: ${ds.url}（账号密码模式为兼容方式，建议改用 -credential）`,
  ]);

  await ok(client, 'write_file', { path: '/index.tpl', content: TEMPLATE });
  const source = fs.readFileSync(path.join(korvi.root, 'index.tpl'), 'utf8');
  assert.equal(
    await ok(client, 'render_template', { source, data: TEMPLATE_DATA }),
    wireJSON({ html: TEMPLATE_HTML }),
  );
  // The stand-in reports template problems beside the HTML; the call succeeds.
  const include = { source: '[{{include "/index.tpl"}}]', data: { title: 'T<' } };
  assert.equal(
    await ok(client, 'render_template', include),
    wireJSON({
      html: '[]',
      error:
        'line 1: include "/index.tpl": template not found (tried /index.tpl); ' +
        'templates are published with push_file',
    }),
  );

  // The engine metadata comes back byte for byte as the stand-in sends it.
  const config = await ok(client, 'get_engine_config', {});
  const direct = await fetch(`${ds.url}/api/config`, {
    headers: { Authorization: `Bearer ${await loginToken(ds.url)}` },
  });
  assert.equal(config, await direct.text());
  assert.ok(JSON.parse(config).elements.some((e) => e.name === 'article'), 'no article element');

  assert.equal(
    await ok(client, 'push_file', { path: '/index.tpl' }),
    wireJSON({ path: '/index.tpl', target: '/index.tpl', ok: true }),
  );
  assert.equal(
    await ok(client, 'push_file', { path: 'index.tpl', target: '/partials/copy.tpl' }),
    wireJSON({ path: '/index.tpl', target: '/partials/copy.tpl', ok: true }),
  );
  // Published templates are what the stand-in's include reads.
  assert.equal(
    await ok(client, 'render_template', include),
    wireJSON({ html: '[<h1>T&lt;</h1>\n<p></p>]' }),
  );
  assert.equal(
    await ok(client, 'render_template', {
      source: '{{include "/partials/copy.tpl"}}',
      name: 'page.tpl',
      data: TEMPLATE_DATA,
    }),
    wireJSON({ html: TEMPLATE_HTML }),
  );
  await expectRequests(ds, [
    'POST /api/login 200',
    'POST /api/render 200',
    'POST /api/render 200',
    'GET /api/config 200',
    'POST /api/login 200',
    'GET /api/config 200',
    'POST /api/upload 200',
    'POST /api/upload 200',
    'POST /api/render 200',
    'POST /api/render 200',
  ]);
});

dsTest('a page from the instructions previews with pushed layouts, partials and records', async (t) => {
  const ds = await startDevserver(t);
  const { client } = await startKorvi(t, ['-server', ds.url, '-user', USER, '-pass', PASSWORD]);
  const company = findCate(await okJSON(client, 'list_cates', {}), (n) => n.slug === 'company-news');
  const [record] = (await okJSON(client, 'list_contents', { cate_id: company.id })).list;

  const files = {
    '/layout/base.tpl':
      '<!DOCTYPE html>\n<title>{{block "title"}}站点{{/block}}</title>\n' +
      '<main>{{block "content"}}{{/block}}</main>',
    '/partials/card.tpl': '<li><a href="__APP__{{item.detail_path}}">{{item.title}}</a></li>',
    '/partials/note.tpl': '<small>{{$data}}</small>',
  };
  for (const [file, content] of Object.entries(files)) {
    await ok(client, 'write_file', { path: file, content });
    await ok(client, 'push_file', { path: file });
  }
  const source =
    '{{extends "../layout/base.tpl"}}\n' +
    '{{block "title"}}新闻 - {{parent}}{{/block}}\n' +
    '{{block "content"}}<ul><article-list data-cate="{{cate}}" data-size="5">' +
    '{{include "__ROOT__/partials/card.tpl"}}' +
    '</article-list></ul>' +
    `<article data-id="${record.id}"><h1>{{item.title}}</h1>{{#item.body}}</article>` +
    '<include file="../partials/note.tpl" data="{{note}}"></include>{{/block}}';
  const html =
    '<!DOCTYPE html>\n<html><head><title>新闻 - 站点</title></head>\n<body><main><ul>' +
    `<li><a href="/content/${record.id}">公司荣获年度创新奖</a></li></ul>` +
    '<h1>公司荣获年度创新奖</h1><p>公司荣获年度创新奖的正文。</p><small>完</small></main></body></html>';
  assert.equal(
    await ok(client, 'render_template', {
      source,
      name: 'pages/news.tpl',
      data: { cate: 'company-news', note: '完' },
    }),
    wireJSON({ html }),
  );
});

dsTest('compatibility mode: categories, tags and content records of the demo site', async (t) => {
  const ds = await startDevserver(t);
  const { client } = await startKorvi(t, ['-server', ds.url, '-user', USER, '-pass', PASSWORD]);

  // Categories: a child category found in the tree, its fields by slug and by id.
  const tree = await okJSON(client, 'list_cates', {});
  assert.deepEqual(
    tree.map((n) => n.slug),
    ['news', 'products', 'about'],
  );
  const phones = findCate(tree, (n) => n.name === '手机');
  assert.ok(phones && phones.parent_id !== '', 'no child category 手机 in the seeded tree');
  const bySlug = await okJSON(client, 'get_cate_fields', { slug: ` ${phones.slug} ` });
  assert.deepEqual(bySlug, await okJSON(client, 'get_cate_fields', { cate_id: phones.id }));
  assert.equal(bySlug.cate.id, phones.id);
  assert.deepEqual(
    bySlug.fields.map((f) => [f.key, f.required]),
    [
      ['price', true],
      ['storage', true],
    ],
  );
  assert.equal(
    await fails(client, 'get_cate_fields', { slug: 'PHONES' }),
    '未找到 slug=PHONES 的栏目',
  );

  // Tags: the seeded ones, and creating a name twice gives the same tag.
  const seededTags = await okJSON(client, 'list_tags', {});
  assert.deepEqual(
    seededTags.map((tag) => tag.name),
    ['热门', '推荐', '新品'],
  );
  const hot = seededTags.find((tag) => tag.name === '热门');
  const summer = await okJSON(client, 'create_tag', { name: '夏季' });
  assert.equal(summer.name, '夏季');
  assert.deepEqual(await okJSON(client, 'create_tag', { name: '夏季' }), summer);

  // A record whose tags are an id, a new name and an existing name.
  const created = await okJSON(client, 'create_content', {
    title: '端到端 <新品> 发布',
    summary: '摘要 & 说明',
    status: 'draft',
    cate_ids: [phones.id],
    fields: JSON.stringify({ price: 4999, storage: '512G' }),
    tag_ids: [summer.id],
    tag_names: ['首发', ` ${hot.name} `],
    is_recommend: true,
  });
  const tags = await okJSON(client, 'list_tags', {});
  const first = tags.find((tag) => tag.name === '首发');
  assert.ok(first, 'the new tag name was not created');
  assert.deepEqual(created.tag_ids, [summer.id, first.id, hot.id]);
  assert.equal(created.title, '端到端 <新品> 发布');
  assert.equal(created.summary, '摘要 & 说明');
  assert.equal(created.is_recommend, true);
  assert.deepEqual(JSON.parse(created.fields), { price: 4999, storage: '512G' });
  assert.equal(created.detail_path, undefined, 'create adds no detail path');
  const id = created.id;

  // Listing and reading add the detail path of each record.
  const all = await okJSON(client, 'list_contents', {});
  assert.equal(all.total, 6);
  assert.equal(all.list.length, 6);
  for (const item of all.list) assert.equal(item.detail_path, `/content/${item.id}`);
  const found = await okJSON(client, 'list_contents', { keyword: '端到端', cate_id: phones.id });
  assert.deepEqual(
    found.list.map((item) => [item.id, item.detail_path]),
    [[id, `/content/${id}`]],
  );
  const top = await okJSON(client, 'list_contents', { top: true, size: 1, page: 1 });
  assert.deepEqual(
    [top.total, top.page, top.size, top.list.map((item) => item.is_top)],
    [1, 1, 1, [true]],
  );
  const got = await okJSON(client, 'get_content', { id });
  assert.equal(got.detail_path, `/content/${id}`);
  assert.deepEqual({ ...got, detail_path: undefined }, { ...created, detail_path: undefined });

  // An update overwrites the whole record: members left out are cleared.
  const updated = await okJSON(client, 'update_content', {
    id,
    title: '端到端 已更新',
    status: 'published',
    cate_ids: [phones.id],
    tag_names: ['夏季'],
  });
  assert.equal(updated.title, '端到端 已更新');
  assert.equal(updated.summary, '');
  assert.equal(updated.is_recommend, false);
  assert.deepEqual(updated.tag_ids, [summer.id]);
  const reread = await okJSON(client, 'get_content', { id });
  assert.deepEqual({ ...reread, detail_path: undefined }, { ...updated, detail_path: undefined });

  // Deleting is off by default: the stand-in answers 403 with its envelope.
  assert.equal(
    await fails(client, 'delete_content', { id }),
    '请求失败（HTTP 403）：content deletion is disabled (mcp.content.delete_enable)',
  );
  assert.equal((await okJSON(client, 'get_content', { id })).id, id);
  assert.equal(
    await fails(client, 'get_content', { id: '999999' }),
    '请求失败（HTTP 404）：content not found',
  );

  const paths = ds.requests().map((r) => r.split(' ')[1]);
  assert.ok(
    paths.every((p) => p === '/api/login' || p.startsWith('/api/tenant/v1/')),
    `requests outside the tenant API: ${paths.join(', ')}`,
  );
});

dsTest('credential mode: exchange at start-up, then the MCP content and editor API', async (t) => {
  const ds = await startDevserver(t, {
    credentials: [`demo:${ALL_SCOPES}=${SECRET}`],
    settings: ['mcp.content.delete_enable=true'],
  });
  const korvi = await startKorvi(t, ['-server', `${ds.url}/`, '-credential', ` ${SECRET} `]);
  const { client } = korvi;
  assert.deepEqual(await startupLog(korvi), [
    '已通过 MCP 凭证校验：tenant=demo scopes=[content:read content:write editor] 模式=tenant（会话绑定该租户）',
  ]);

  const listed = await okJSON(client, 'list_contents', { size: 2 });
  assert.equal(listed.total, 5);
  for (const item of listed.list) assert.equal(item.detail_path, `/content/${item.id}`);

  const created = await okJSON(client, 'create_content', {
    title: '凭证模式内容',
    tag_names: ['凭证标签', '新品'],
  });
  const tags = await okJSON(client, 'list_tags', {});
  const idOf = (name) => tags.find((tag) => tag.name === name)?.id;
  assert.deepEqual(created.tag_ids, [idOf('凭证标签'), idOf('新品')]);

  assert.equal(
    await ok(client, 'render_template', { source: TEMPLATE, data: TEMPLATE_DATA }),
    wireJSON({ html: TEMPLATE_HTML }),
  );
  JSON.parse(await ok(client, 'get_engine_config', {}));

  // This stand-in allows deleting; the record is gone afterwards.
  assert.deepEqual(await okJSON(client, 'delete_content', { id: created.id }), { id: created.id });
  assert.equal(
    await fails(client, 'get_content', { id: created.id }),
    '请求失败（HTTP 404）：content not found',
  );

  await expectRequests(ds, [
    'POST /api/mcp/v1/credential/exchange 200',
    'GET /api/mcp/v1/contents 200',
    'POST /api/mcp/v1/tags 200',
    'POST /api/mcp/v1/tags 200',
    'POST /api/mcp/v1/contents 200',
    'GET /api/mcp/v1/tags 200',
    'POST /api/mcp/v1/editor/api/render 200',
    'GET /api/mcp/v1/editor/api/config 200',
    `DELETE /api/mcp/v1/contents/${created.id} 200`,
    `GET /api/mcp/v1/contents/${created.id} 404`,
  ]);
});

dsTest('credential mode: a read-only credential is refused where it lacks the scope', async (t) => {
  const ds = await startDevserver(t, { credentials: [`demo:content:read=${SECRET}`] });
  const korvi = await startKorvi(t, ['-server', ds.url, '-credential', SECRET]);
  const { client } = korvi;
  assert.deepEqual(await startupLog(korvi), [
    '已通过 MCP 凭证校验：tenant=demo scopes=[content:read] 模式=tenant（会话绑定该租户）',
  ]);
  assert.equal((await okJSON(client, 'list_cates', {})).length, 3);
  await ok(client, 'write_file', { path: '/a.tpl', content: 'x' });
  const lacks = (scope) => `{"code":403,"message":"credential lacks the scope ${scope}"}`;
  const noWrite = '请求失败（HTTP 403）：credential lacks the scope content:write';
  const cases = [
    ['create_tag', { name: 'x' }, noWrite],
    ['create_content', { title: 'x' }, noWrite],
    // Tag resolution fails first; no content request follows.
    ['create_content', { title: 'x', tag_names: ['y'] }, noWrite],
    ['render_template', { source: 'x' }, `预览失败（HTTP 403）：${lacks('editor')}`],
    ['get_engine_config', {}, `获取配置失败（HTTP 403）：${lacks('editor')}`],
    ['push_file', { path: '/a.tpl' }, `上传失败（HTTP 403）：${lacks('editor')}`],
  ];
  for (const [name, args, message] of cases) {
    assert.equal(await fails(client, name, args), message, name);
  }
  await expectRequests(ds, [
    'POST /api/mcp/v1/credential/exchange 200',
    'GET /api/mcp/v1/cates/tree 200',
    'POST /api/mcp/v1/tags 403',
    'POST /api/mcp/v1/contents 403',
    'POST /api/mcp/v1/tags 403',
    'POST /api/mcp/v1/editor/api/render 403',
    'GET /api/mcp/v1/editor/api/config 403',
    'POST /api/mcp/v1/editor/api/upload 403',
  ]);
});

dsTest('credential mode: a rejected credential ends start-up with status 1', async (t) => {
  const ds = await startDevserver(t, { credentials: [`demo=${SECRET}`] });
  const cwd = tempDir(t);
  const args = ['-tpl', path.join(cwd, 'root'), '-server', ds.url, '-credential', 'kvc_wrong'];
  const child = spawn(BINARY, args, {
    cwd,
    env: { PATH: process.env.PATH, HOME: process.env.HOME },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  // No client on standard input (at its end at once): nothing to tell.
  child.stdin.end();
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => (stdout += c));
  child.stderr.on('data', (c) => (stderr += c));
  const [code, signal] = await new Promise((resolve) => child.once('close', (...a) => resolve(a)));
  assert.deepEqual({ code, signal }, { code: 1, signal: null });
  assert.deepEqual(logLines(stderr), ['MCP 凭证校验失败: invalid or revoked credential']);
  assert.equal(stdout, '');
  await expectRequests(ds, ['POST /api/mcp/v1/credential/exchange 200']);
});

dsTest('credential mode: a rejected credential is told to the client that started the session', async (t) => {
  const ds = await startDevserver(t, { credentials: [`demo=${SECRET}`] });
  const korvi = await startKorvi(t, ['-server', ds.url, '-credential', 'kvc_wrong']);
  const { client } = korvi;
  const reason = 'MCP 凭证校验失败: invalid or revoked credential';
  assert.deepEqual(await startupLog(korvi), [reason]);
  assert.equal(client.getServerVersion().name, 'plenora');
  assert.ok(client.getInstructions().includes(`\n${reason}\n`), client.getInstructions());
  assert.equal((await client.listTools()).tools.length, 22);
  for (const [name, args] of [
    ['list_contents', {}],
    ['write_file', { path: '/a.tpl', content: 'x' }],
  ]) {
    assert.equal(await fails(client, name, args), `本服务启动失败，工具不可用: ${reason}`);
  }
  assert.equal(fs.existsSync(path.join(korvi.root, 'a.tpl')), false);
  // Status 1 once the client has closed its end (the transport keeps its
  // child process in _process).
  const child = korvi.transport._process;
  await client.close();
  assert.equal(child.exitCode, 1);
  await expectRequests(ds, ['POST /api/mcp/v1/credential/exchange 200']);
});

dsTest('login tool: a session started without an account logs in later', async (t) => {
  const ds = await startDevserver(t);
  const korvi = await startKorvi(t, ['-server', ds.url]);
  const { client } = korvi;
  assert.equal(
    await fails(client, 'list_contents', {}),
    '请求失败（HTTP 401）：missing bearer token',
  );
  assert.equal(
    await fails(client, 'login', { username: USER, password: 'wrong' }),
    '登录失败（HTTP 401）：{"code":401,"message":"invalid username or password"}',
  );
  const before = Math.floor(Date.now() / 1000);
  const text = await ok(client, 'login', { username: USER, password: PASSWORD });
  const out = JSON.parse(text);
  assert.equal(text, wireJSON(out));
  assert.deepEqual(Object.keys(out), ['server', 'username', 'loggedIn', 'expiresAt', 'tokenBrief']);
  assert.equal(out.server, ds.url);
  assert.equal(out.username, USER);
  assert.equal(out.loggedIn, true);
  assert.ok(Math.abs(out.expiresAt - (before + 3600)) < 60, `expiresAt ${out.expiresAt}`);
  assert.match(out.tokenBrief, /^[\x21-\x7e]{6}…[\x21-\x7e]{6}$/);
  assert.equal(out.tokenBrief.slice(0, 6), (await loginToken(ds.url)).slice(0, 6));

  assert.equal((await okJSON(client, 'list_contents', {})).total, 5);
  assert.equal(korvi.stderr(), '', 'a session without an account logs nothing');
  await expectRequests(ds, [
    'GET /api/tenant/v1/contents 401',
    'POST /api/login 401',
    'POST /api/login 200',
    'POST /api/login 200',
    'GET /api/tenant/v1/contents 200',
  ]);
});

dsTest('configure: switches server and template root, saves both, never the token', async (t) => {
  const ds = await startDevserver(t);
  const dir = tempDir(t);
  const configPath = path.join(dir, 'conf', 'nested', 'korvi.json');
  const oldRoot = path.join(dir, 'old');
  const newRoot = path.join(dir, 'new');
  const { client } = await startServer(t, {
    cwd: dir,
    args: ['-tpl', oldRoot, '-config', configPath],
  });
  await ok(client, 'write_file', { path: '/old.tpl', content: 'old' });
  assert.equal(
    await fails(client, 'render_template', { source: 'x' }),
    '未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数',
  );

  const snapshot = (loggedIn) => ({
    configPath,
    editorPath: '/',
    extensions: EXTENSIONS,
    loggedIn,
    maxUpload: 16777216,
    passwordSet: true,
    serverUrl: ds.url,
    templateDir: newRoot,
    username: USER,
  });
  assert.equal(
    await ok(client, 'configure', {
      serverUrl: ds.url,
      templateDir: newRoot,
      username: USER,
      password: PASSWORD,
    }),
    wireJSON({ config: snapshot(false), ok: true }),
  );
  assert.equal(
    await ok(client, 'list_directory', {}),
    wireJSON({ root: newRoot, path: '/', count: 0, entries: [] }),
  );
  assert.ok(fs.existsSync(path.join(oldRoot, 'old.tpl')), 'the old root was touched');

  const saved =
    wireJSON({
      templateDir: newRoot,
      serverUrl: ds.url,
      username: USER,
      password: PASSWORD,
      editorPath: '/',
      extensions: EXTENSIONS,
      maxUpload: 16777216,
    }) + '\n';
  assert.equal(fs.readFileSync(configPath, 'utf8'), saved);
  assert.equal(fs.statSync(configPath).mode & 0o777, 0o600);

  // The next calls use the configured server and account.
  const login = JSON.parse(await ok(client, 'login', {}));
  assert.equal(login.loggedIn, true);
  assert.equal(
    await ok(client, 'render_template', { source: TEMPLATE, data: TEMPLATE_DATA }),
    wireJSON({ html: TEMPLATE_HTML }),
  );
  assert.equal(
    await ok(client, 'configure', {}),
    wireJSON({ config: snapshot(true), ok: true }),
  );
  const file = fs.readFileSync(configPath, 'utf8');
  assert.equal(file, saved, 'saving with a token stored changed the file');
  assert.ok(!file.includes(login.tokenBrief.slice(-6)), 'the file holds the token');
  await expectRequests(ds, ['POST /api/login 200', 'POST /api/render 200']);
});
