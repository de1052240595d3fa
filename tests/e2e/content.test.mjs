// The content tools against a small scripted business server on 127.0.0.1
// that records every request: the base path and token of each start-up mode,
// the exact request bytes (query strings, bodies, escaped ids), the exact
// result texts and the error texts for the ways a reply can go wrong.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { fails, ok, startServer, tempDir, wireJSON } from './lib/harness.mjs';
import { waitFor } from './lib/devserver.mjs';

// A business server whose replies come from `route(request)`, which returns
// { status, body, type } (status 200 and JSON by default). Every request is
// recorded as { method, url, headers, body } before it is answered.
async function startFake(t, route) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const rec = {
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      requests.push(rec);
      const reply = route(rec) ?? { status: 404, body: '{"code":404,"message":"no such route"}' };
      res.writeHead(reply.status ?? 200, { 'Content-Type': reply.type ?? 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { url: `http://127.0.0.1:${server.address().port}`, requests };
}

const envelope = (data) => ({ body: JSON.stringify({ code: 0, message: 'ok', data }) });

async function startKorvi(t, args) {
  const dir = tempDir(t);
  return startServer(t, { cwd: dir, args: ['-tpl', path.join(dir, 'root'), ...args] });
}

// What the server saw of a request: no Content-Type without a body.
function seen({ method, url, headers, body }) {
  return {
    method,
    url,
    authorization: headers.authorization,
    contentType: headers['content-type'],
    body,
  };
}

test('credential mode: exchange, then /api/mcp/v1 and the MCP editor prefix', async (t) => {
  const fake = await startFake(t, (r) => {
    if (r.url === '/api/mcp/v1/credential/exchange') {
      return { body: '{"code":0,"data":{"tenant_id":"t1","type":"mcp","scopes":["a","b"]}}' };
    }
    if (r.url === '/api/mcp/v1/cates/tree') return envelope([]);
    if (r.url.startsWith('/api/mcp/v1/contents?')) {
      return envelope({ list: [{ id: 'a1' }, { id: 'b 2' }, { id: 7 }, 'x'], total: 4 });
    }
    if (r.url === '/api/mcp/v1/editor/api/render') return { body: '{"html":"<b>","error":""}' };
    return null;
  });
  const korvi = await startKorvi(t, ['-credential', 'tok', '-server', fake.url, '-editor', '/ed']);
  await waitFor(() => korvi.stderr().includes('\n'), 'the start-up log');
  assert.match(
    korvi.stderr(),
    /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d 已通过 MCP 凭证校验：tenant=t1 scopes=\[a b\] 模式=mcp（会话绑定该租户）\n$/,
  );

  assert.equal(await ok(korvi.client, 'list_cates', {}), '[]');
  assert.equal(
    await ok(korvi.client, 'list_contents', { page: 2, keyword: 'a b&c', cate_id: '7', top: true }),
    wireJSON({
      list: [
        { detail_path: '/content/a1', id: 'a1' },
        { detail_path: '/content/b%202', id: 'b 2' },
        { id: 7 },
        'x',
      ],
      total: 4,
    }),
  );
  assert.equal(
    await ok(korvi.client, 'render_template', { source: 'x' }),
    wireJSON({ html: '<b>' }),
  );

  const json = 'application/json';
  assert.deepEqual(fake.requests.map(seen), [
    {
      method: 'POST',
      url: '/api/mcp/v1/credential/exchange',
      authorization: undefined,
      contentType: json,
      body: '{"token":"tok"}',
    },
    {
      method: 'GET',
      url: '/api/mcp/v1/cates/tree',
      authorization: 'Bearer tok',
      contentType: undefined,
      body: '',
    },
    {
      method: 'GET',
      url: '/api/mcp/v1/contents?cate_id=7&keyword=a+b%26c&page=2&top=1',
      authorization: 'Bearer tok',
      contentType: undefined,
      body: '',
    },
    {
      method: 'POST',
      url: '/api/mcp/v1/editor/api/render',
      authorization: 'Bearer tok',
      contentType: json,
      body: '{"source":"x"}',
    },
  ]);
});

test('compatibility mode, no login: /api/tenant/v1, no token, tags before the record', async (t) => {
  let tagId = 10;
  const fake = await startFake(t, (r) => {
    if (r.url === '/api/tenant/v1/tags') {
      tagId += 1;
      // The member name of the tag id is matched without regard to case.
      return { body: `{"code":0,"data":{"${tagId === 11 ? 'id' : 'Id'}":"${tagId}"}}` };
    }
    if (r.url === '/api/tenant/v1/contents') {
      return {
        body:
          '{"code":0,"message":"ok","data":{"z":1.50,"a":"x<y & \u2028",' +
          '"m":{"b":[1.0,20,1e21,-0.0],"a":null},"id":"c9"}}',
      };
    }
    return null;
  });
  const korvi = await startKorvi(t, [
    '-login=false',
    '-server',
    `${fake.url}//`,
    '-user',
    'demo:admin',
    '-pass',
    'secret',
  ]);
  const text = await ok(korvi.client, 'create_content', {
    tag_names: ['新品', ' x ', '  '],
    title: '春季 <新品>',
    tag_ids: ['3', '', '3'],
    is_top: false,
    sort: 0,
    summary: '',
    published_at: 0,
    fields: '{"a":1}',
    cate_ids: ['2'],
    seo_title: 'a&b',
    subtitle: '副',
    covers: [],
    status: 'draft',
  });
  assert.equal(
    text,
    [
      '{',
      '  "a": "x\\u003cy \\u0026 \\u2028",',
      '  "id": "c9",',
      '  "m": {',
      '    "a": null,',
      '    "b": [',
      '      1,',
      '      20,',
      '      1e+21,',
      '      -0',
      '    ]',
      '  },',
      '  "z": 1.5',
      '}',
    ].join('\n'),
  );
  assert.deepEqual(
    fake.requests.map((r) => [r.method, r.url, r.headers.authorization, r.body]),
    [
      ['POST', '/api/tenant/v1/tags', undefined, '{"name":"新品"}'],
      ['POST', '/api/tenant/v1/tags', undefined, '{"name":"x"}'],
      [
        'POST',
        '/api/tenant/v1/contents',
        undefined,
        '{"title":"春季 \\u003c新品\\u003e","subtitle":"副","status":"draft","fields":"{\\"a\\":1}",' +
          '"published_at":0,"cate_ids":["2"],"tag_ids":["3","11","12"],"tag_names":["新品"," x ","  "],' +
          '"seo_title":"a\\u0026b"}',
      ],
    ],
  );
  assert.equal(korvi.stderr(), '', 'no start-up connection with -login=false');
});

test('ids are escaped as one path segment and the detail path follows the given id', async (t) => {
  const fake = await startFake(t, (r) =>
    r.method === 'GET' ? envelope({ id: 'other', content: { title: 't' } }) : envelope(null),
  );
  const { client } = await startKorvi(t, ['-login=false', '-server', fake.url]);
  assert.equal(
    await ok(client, 'get_content', { id: '../tags?x#y' }),
    wireJSON({
      content: { detail_path: '/content/..%2Ftags%3Fx%23y', title: 't' },
      detail_path: '/content/..%2Ftags%3Fx%23y',
      id: 'other',
    }),
  );
  assert.equal(await ok(client, 'delete_content', { id: ' 中 ' }), 'null');
  // Only the content reading tools add a detail path.
  assert.equal(
    await ok(client, 'get_cate_fields', { cate_id: ' a/b ', slug: 'ignored' }),
    wireJSON({ content: { title: 't' }, id: 'other' }),
  );
  assert.deepEqual(
    fake.requests.map((r) => `${r.method} ${r.url}`),
    [
      'GET /api/tenant/v1/contents/..%2Ftags%3Fx%23y',
      'DELETE /api/tenant/v1/contents/%20%E4%B8%AD%20',
      'GET /api/tenant/v1/cates/a%2Fb/fields',
    ],
  );
});

test('replies that are not a successful envelope give the content error texts', async (t) => {
  const page = '\n  <html><body><h1>502 Bad Gateway</h1></body></html>\n\n';
  const replies = {
    html: { status: 502, type: 'text/html', body: page },
    code7: { body: '{"code":7,"message":"msg","data":{"id":"1"}}' },
    CODE5: { body: '{"CODE":5,"Message":"upper"}' },
    gone: { status: 404, body: '{"code":0,"message":"gone"}' },
    created: { status: 201, body: '{"code":0,"message":"made","data":{}}' },
    empty: { body: '' },
    fraction: { body: '{"code":1.5,"message":"x"}' },
  };
  const fake = await startFake(t, (r) => replies[r.url.split('/').pop()]);
  const { client } = await startKorvi(t, ['-login=false', '-server', fake.url]);
  const cases = [
    ['html', '业务响应解析失败（HTTP 502）: <html><body><h1>502 Bad Gateway</h1></body></html>'],
    ['code7', '业务错误 7：msg'],
    ['CODE5', '业务错误 5：upper'],
    ['gone', '请求失败（HTTP 404）：gone'],
    ['created', '请求失败（HTTP 201）：made'],
    ['empty', '业务响应解析失败（HTTP 200）: '],
    ['fraction', '业务响应解析失败（HTTP 200）: {"code":1.5,"message":"x"}'],
  ];
  for (const [id, message] of cases) {
    assert.equal(await fails(client, 'get_content', { id }), message, id);
  }
  assert.equal(fake.requests.length, cases.length, 'a failed request was repeated');
});
