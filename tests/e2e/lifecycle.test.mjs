// Identity, instructions, prompt, tool catalogue and the life of the process,
// as the official MCP client sees them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';

import {
  DEFAULT_EXTS,
  fails,
  ok,
  startServer,
  startWorkspace,
  tempDir,
  wireJSON,
} from './lib/harness.mjs';
import { ChildTransport } from './lib/pipes.mjs';

const SUFFIX =
  '本服务管理模板根目录内的文件（路径以 / 开头、禁止越界，写操作受扩展名白名单约束），' +
  '并可登录业务服务器（JWT）后预览渲染与上传模板。模板语法见 MCP 初始化说明（instructions）。';

const ALL_TOOLS = [
  'configure',
  'create_content',
  'create_directory',
  'create_tag',
  'delete_content',
  'delete_path',
  'edit_file',
  'get_cate_fields',
  'get_content',
  'get_engine_config',
  'list_cates',
  'list_contents',
  'list_directory',
  'list_tags',
  'login',
  'move_path',
  'push_file',
  'read_file',
  'render_template',
  'update_content',
  'upload_file',
  'write_file',
];

const str = (description) => ({ type: 'string', description });
const bool = (description) => ({ type: 'boolean', description });
const schema = (properties, required) => ({
  type: 'object',
  properties,
  ...(required ? { required } : {}),
  additionalProperties: false,
});

// The eight workspace tools: title, own description text, input schema.
const WORKSPACE_TOOLS = {
  list_directory: {
    title: '列出模板目录',
    description:
      '列出模板根目录或指定子目录下的文件与子目录' +
      SUFFIX +
      '。可选 recursive=true 递归列出全部条目。返回以 / 开头的相对路径。',
    inputSchema: schema({
      path: str('相对模板根的目录路径，默认 /（根目录）'),
      recursive: bool('是否递归列出所有子目录与文件'),
    }),
  },
  read_file: {
    title: '读取模板文件',
    description: '读取模板目录中一个文件的内容（UTF-8 文本）。' + SUFFIX,
    inputSchema: schema({ path: str('相对模板根的文件路径，例如 /index.tpl') }, ['path']),
  },
  write_file: {
    title: '写入模板文件',
    description:
      '创建或覆盖（修改）模板文件，内容为完整文件文本，父目录会自动创建。' +
      '生成 HTML 模板时请遵循 MCP 初始化说明中的 plenora 语法。' +
      SUFFIX,
    inputSchema: schema(
      {
        path: str('相对模板根的文件路径；父目录会自动创建'),
        content: str('文件完整内容（覆盖写入）'),
      },
      ['path', 'content'],
    ),
  },
  edit_file: {
    title: '精确编辑模板文件',
    description:
      '在已有文件中把 oldString 精确替换为 newString（无需重写整个文件）。' +
      '当匹配不唯一时必须显式设置 replaceAll=true，避免误改。' +
      SUFFIX,
    inputSchema: schema(
      {
        path: str('相对模板根的文件路径'),
        oldString: str('要被替换的原文（需精确匹配，含空白）'),
        newString: str('替换后的新文本'),
        replaceAll: bool('为真时替换全部匹配；否则仅当匹配唯一时替换'),
      },
      ['path', 'oldString', 'newString'],
    ),
  },
  create_directory: {
    title: '创建目录',
    description: '在模板目录中创建（多级）子目录。' + SUFFIX,
    inputSchema: schema({ path: str('相对模板根的目录路径，例如 /partials') }, ['path']),
  },
  delete_path: {
    title: '删除文件或目录',
    description: '删除模板目录中的文件或目录（不可删除根目录）。删除非空目录需 recursive=true。' + SUFFIX,
    inputSchema: schema(
      { path: str('相对模板根的文件或目录路径'), recursive: bool('删除非空目录时必须为真') },
      ['path'],
    ),
  },
  move_path: {
    title: '移动或重命名',
    description: '在模板目录内移动或重命名文件/目录。' + SUFFIX,
    inputSchema: schema({ from: str('源路径'), to: str('目标路径') }, ['from', 'to']),
  },
  upload_file: {
    title: '上传文件到模板目录',
    description: '把文本或 base64 内容写入模板目录（二进制资源用 encoding=base64）。' + SUFFIX,
    inputSchema: schema(
      {
        path: str('相对模板根的文件路径'),
        content: str('文件内容；文本直接给出，二进制用 base64'),
        encoding: str('内容编码：text（默认）或 base64'),
      },
      ['path', 'content'],
    ),
  },
};

test('initialize reports the identity, capabilities and instructions', async (t) => {
  const { client } = await startWorkspace(t);
  assert.deepEqual(client.getServerVersion(), {
    name: 'plenora',
    title: 'plenora 模板生成器',
    version: '0.1.0',
  });
  assert.deepEqual(client.getServerCapabilities(), {
    logging: {},
    prompts: { listChanged: true },
    tools: { listChanged: true },
  });
  const instructions = client.getInstructions();
  assert.ok(instructions.startsWith('# plenora 模板生成 MCP\n'), instructions.slice(0, 80));
  const bytes = Buffer.byteLength(instructions);
  assert.ok(bytes >= 4500 && bytes <= 7000, `instructions are ${bytes} bytes`);
  assert.ok(
    instructions.split('\n').some((line) => line.endsWith(`：${DEFAULT_EXTS}`)),
    'no line ends with the default whitelist',
  );
  await client.setLoggingLevel('debug');
  assert.deepEqual(await client.ping(), {});
});

test('the prompt carries the whole instructions text whatever its arguments', async (t) => {
  const { client } = await startWorkspace(t);
  assert.deepEqual((await client.listPrompts()).prompts, [
    {
      name: 'template_authoring_guide',
      title: 'plenora 模板编写指南',
      description: 'plenora 的模板语法、可用边界与文件能力说明，用于指导 AI 生成模板。',
    },
  ]);
  const expected = {
    description: 'plenora 模板编写指南',
    messages: [{ role: 'user', content: { type: 'text', text: client.getInstructions() } }],
  };
  for (const args of [undefined, { topic: 'each' }]) {
    const prompt = await client.getPrompt({ name: 'template_authoring_guide', arguments: args });
    assert.deepEqual(prompt, expected);
  }
});

test('the workspace tools carry their titles, descriptions and input schemas', async (t) => {
  const { client } = await startWorkspace(t);
  assert.equal(Buffer.byteLength(SUFFIX), 248);
  const { tools } = await client.listTools();
  const byName = new Map(tools.map((tool) => [tool.name, tool]));
  for (const [name, want] of Object.entries(WORKSPACE_TOOLS)) {
    const tool = byName.get(name);
    assert.ok(tool, `${name} is not listed`);
    assert.deepEqual(tool, { name, ...want }, name);
  }
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names, [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
});

test('tools/list returns all 22 tools ordered by name', async (t) => {
  const { client } = await startWorkspace(t);
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ALL_TOOLS,
  );
});

test('started without flags in an empty directory it creates and serves ./templates', async (t) => {
  const cwd = tempDir(t);
  const { client } = await startServer(t, { cwd });
  assert.ok(fs.statSync(path.join(cwd, 'templates')).isDirectory());
  assert.deepEqual(fs.readdirSync(cwd), ['templates']);
  assert.equal(
    await ok(client, 'list_directory', {}),
    wireJSON({ root: path.join(cwd, 'templates'), path: '/', count: 0, entries: [] }),
  );
});

test('the instructions keep the default whitelist when the configuration narrows it', async (t) => {
  const cwd = tempDir(t);
  fs.writeFileSync(path.join(cwd, '.plenora-mcp.json'), JSON.stringify({ extensions: ['.TPL '] }));
  const { client } = await startServer(t, { cwd, args: ['-tpl', path.join(cwd, 't')] });
  assert.ok(client.getInstructions().includes(DEFAULT_EXTS));
  assert.equal(
    await fails(client, 'write_file', { path: '/a.css', content: '' }),
    '扩展名不在允许范围内：.css（允许：tpl）',
  );
  await ok(client, 'write_file', { path: '/a.tpl', content: '' });
});

test('closing the connection ends the process with status 0 and nothing on stderr', async (t) => {
  const cwd = tempDir(t);
  const transport = new ChildTransport({ cwd, args: ['-tpl', path.join(cwd, 'root')] });
  t.after(() => transport.child?.kill('SIGKILL'));
  const client = new Client({ name: 'korvi-e2e', version: '0.0.0' });
  await client.connect(transport);
  await ok(client, 'write_file', { path: '/index.tpl', content: 'x' });
  await client.close();
  assert.deepEqual(await transport.exited, { code: 0, signal: null });
  assert.equal(transport.stderr(), '');
});
