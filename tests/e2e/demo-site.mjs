// Publishes the demo site (lib/site.mjs) through korvi-mcp to the stand-in,
// for scripts/demo.sh, so that the site can be opened in a browser.
//   node tests/e2e/demo-site.mjs <korvi-mcp> <server URL> [credential]
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { SITE_FILES, publishSite } from './lib/site.mjs';

const [binary, server, credential] = process.argv.slice(2);
if (!binary || !server) {
  console.error('usage: node demo-site.mjs <korvi-mcp> <server URL> [credential]');
  process.exit(2);
}
const dir = mkdtempSync(join(tmpdir(), 'korvi-demo-site-'));
const args = ['-tpl', join(dir, 'templates'), '-config', join(dir, 'config.json')];
args.push('-server', server);
if (credential) args.push('-credential', credential);
else args.push('-user', 'demo:admin', '-pass', 'secret');

const transport = new StdioClientTransport({ command: binary, args, cwd: dir, stderr: 'inherit' });
const client = new Client({ name: 'korvi-demo-site', version: '1.0.0' });
await client.connect(transport);
await publishSite(async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name} ${args.path}: ${r.content[0].text}`);
});
console.log(`\npublished the demo site: ${Object.keys(SITE_FILES).join(' ')}`);
await client.close();
