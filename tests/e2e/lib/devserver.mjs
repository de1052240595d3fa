// The local stand-in business server (korvi-devserver) for the end-to-end
// suite: where its binary is, starting a throw-away instance on a free port
// with an in-memory database and the demo site, and reading its request log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// KORVI_DEVSERVER when set and non-empty, else the default build next to the
// sources; null when neither names an existing file.
function locate() {
  const given = process.env.KORVI_DEVSERVER;
  const candidate = given
    ? path.resolve(given)
    : path.resolve(here, '../../../build/korvi-devserver');
  return fs.existsSync(candidate) ? candidate : null;
}

export const DEVSERVER = locate();

// For `test(name, { skip: DEVSERVER_SKIP }, fn)`: false when the stand-in is
// there, else the reason the test cannot run.
export const DEVSERVER_SKIP = DEVSERVER
  ? false
  : 'korvi-devserver is not built (set KORVI_DEVSERVER or build the korvi-devserver target)';

// The demo account that every instance accepts.
export const USER = 'demo:admin';
export const PASSWORD = 'secret';

export async function waitFor(predicate, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Starts `korvi-devserver --port 0 --db :memory: --seed --account
// demo:admin=secret` plus one `--credential <value>` per entry of
// `credentials` and one `--set <kv>` per entry of `settings`, and waits for
// its "listening on URL" line. The process is killed when the test ends.
//
// Returns { url, log, requests, requestsAfter }: `log()` is its standard
// error so far; `requests()` the request log lines as "METHOD /path STATUS".
export async function startDevserver(t, { credentials = [], settings = [] } = {}) {
  if (!DEVSERVER) throw new Error(DEVSERVER_SKIP);
  const args = ['--port', '0', '--db', ':memory:', '--seed', '--account', `${USER}=${PASSWORD}`];
  for (const c of credentials) args.push('--credential', c);
  for (const s of settings) args.push('--set', s);
  const child = spawn(DEVSERVER, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c.toString('utf8');
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line: ${stderr}`)), 10000);
    child.stdout.on('data', (c) => {
      stdout += c.toString('utf8');
      const nl = stdout.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(stdout.slice(0, nl));
      if (m) resolve(m[1]);
      else reject(new Error(`unexpected first line: ${stdout.slice(0, nl)}`));
    });
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`korvi-devserver ended (${code ?? signal}) before listening: ${stderr}`));
    });
  });
  // "2025/01/02 15:04:05 GET /api/x 200 0.4ms" -> "GET /api/x 200"
  const requests = () =>
    stderr
      .split('\n')
      .map((line) => /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (\S+ \S+ \d{3}) \S+$/.exec(line))
      .filter(Boolean)
      .map((m) => m[1]);
  return {
    url,
    log: () => stderr,
    requests,
    // The request log once it holds at least `count` lines (or after 5 s):
    // a line can reach the log a moment after its reply reached the client.
    requestsAfter: async (count) => {
      await waitFor(() => requests().length >= count, `${count} requests`).catch(() => {});
      return requests();
    },
  };
}
