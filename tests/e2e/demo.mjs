// A guided tour: korvi-mcp, driven by the official MCP client, builds and
// publishes a page on the local stand-in business server.
//   node tests/e2e/demo.mjs <korvi-mcp> <server URL> [credential]
// Without a credential it logs in as demo:admin / secret.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, server, credential] = process.argv.slice(2);
if (!binary || !server) {
  console.error('usage: node demo.mjs <korvi-mcp> <server URL> [credential]');
  process.exit(2);
}
const dir = mkdtempSync(join(tmpdir(), 'korvi-demo-'));
const args = ['-tpl', join(dir, 'templates'), '-config', join(dir, 'config.json'), '-server', server];
if (credential) args.push('-credential', credential);
else args.push('-user', 'demo:admin', '-pass', 'secret');

const transport = new StdioClientTransport({ command: binary, args, cwd: dir, stderr: 'inherit' });
const client = new Client({ name: 'korvi-demo', version: '1.0.0' });
await client.connect(transport);

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  const text = r.content[0].text;
  console.log(`\n### ${name} ${JSON.stringify(args).slice(0, 120)}${r.isError ? '  (error)' : ''}`);
  console.log(text.length > 1200 ? text.slice(0, 1200) + '\n…' : text);
  return r.isError ? null : text;
}

const { name, title, version } = client.getServerVersion();
console.log(`connected to ${name} ${version} (${title}); ${(await client.listTools()).tools.length} tools`);

const page = '<h1>{{title | upper}}</h1>\n<p>{{summary}}</p>\n';
await call('write_file', { path: '/index.tpl', content: page });
await call('list_directory', { recursive: true });
await call('render_template', { source: page, data: { title: 'hello', summary: 'a <b>demo</b>' } });
await call('get_engine_config');
await call('push_file', { path: '/index.tpl' });
const cates = JSON.parse(await call('list_cates'));
const slug = cates?.[0]?.slug;
if (slug) await call('get_cate_fields', { slug });
await call('create_tag', { name: '新品' });
const created = JSON.parse(await call('create_content', {
  title: 'Hello from korvi-mcp', summary: 'made by the demo', tag_names: ['新品', 'demo'],
}) ?? 'null');
await call('list_contents', { size: 3 });
if (created?.id) await call('get_content', { id: String(created.id) });

await client.close();
