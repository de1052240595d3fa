// The MCP Bundle's manifest (packaging/mcpb/bundle.mjs) as a desktop
// assistant uses it: the program started with the command, arguments and
// environment the manifest gives, the user's settings filled in, against the
// stand-in business server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Launch, manifest } from '../../packaging/mcpb/bundle.mjs';
import { BINARY, ok, startServer, tempDir } from './lib/harness.mjs';
import { DEVSERVER_SKIP, PASSWORD, USER, startDevserver, waitFor } from './lib/devserver.mjs';

const name = 'bundle: the user name and password settings sign in, configure saves to the configured file';
test(name, { skip: DEVSERVER_SKIP }, async (t) => {
  const ds = await startDevserver(t);
  const dir = tempDir(t);
  // The unpacked bundle: the program where the manifest names it.
  const bundle = path.join(dir, 'bundle');
  fs.mkdirSync(path.join(bundle, 'server'), { recursive: true });
  fs.symlinkSync(BINARY, path.join(bundle, 'server', 'korvi-mcp'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const settings = {
    template_dir: path.join(dir, 'templates'),
    server_url: ds.url,
    user_name: USER,
    password: PASSWORD,
  };
  // The configuration file keeps its default under ${HOME}.
  const { command, args, env } = Launch(manifest('linux', '0.1.0'), bundle, settings, home);
  assert.equal(command, path.join(bundle, 'server', 'korvi-mcp'));
  assert.ok(!args.includes(PASSWORD), `the password is on the command line: ${args}`);
  assert.ok(args.includes(path.join(home, '.plenora-mcp.json')), `${args}`);

  const server = await startServer(t, { cwd: dir, command, args, env });
  await waitFor(() => server.stderr().includes('\n'), 'the start-up log');
  assert.match(server.stderr(), new RegExp(`已登录业务服务器: ${ds.url}（`));
  // The content tools use the token of that login.
  assert.equal(JSON.parse(await ok(server.client, 'list_contents', {})).total, 5);
  const { config } = JSON.parse(await ok(server.client, 'configure', {}));
  assert.equal(config.username, USER);
  assert.equal(config.passwordSet, true);
  const saved = JSON.parse(fs.readFileSync(path.join(home, '.plenora-mcp.json'), 'utf8'));
  assert.equal(saved.serverUrl, ds.url);
  assert.deepEqual(await ds.requestsAfter(2), [
    'POST /api/login 200',
    'GET /api/tenant/v1/contents 200',
  ]);
});
