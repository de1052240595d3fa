// Speed and load of the HTTP transport next to standard input and output, in
// one run (not part of CI):
//   node bench/http-bench.mjs [path/to/korvi-mcp] [seconds-of-load]
// 1. a 1 KiB read_file: p50/p99 latency and calls/s with 64 calls in flight,
//    over stdio and over HTTP keep-alive (modern era, one POST per call);
// 2. 200 concurrent clients, each a legacy session of its own, calling for
//    the given time (30 s unless set): errors counted, the server's peak RSS;
// 3. a 16 MiB write_file and read_file over HTTP.
// With --stdio-only as the second argument, only the stdio part of 1.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const BINARY = path.resolve(process.argv[2] ?? 'build/korvi-mcp');
const STDIO_ONLY = process.argv[3] === '--stdio-only';
const LOAD_SECONDS = STDIO_ONLY ? 0 : Number(process.argv[3] ?? 30);
const TOKEN = 'bench-token';
const MODERN = '2026-07-28';
const meta = {
  'io.modelcontextprotocol/protocolVersion': MODERN,
  'io.modelcontextprotocol/clientCapabilities': {},
};

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(name, lat, ms) {
  lat.sort((a, b) => a - b);
  const r = {
    name,
    calls: lat.length,
    p50ms: +percentile(lat, 50).toFixed(3),
    p99ms: +percentile(lat, 99).toFixed(3),
    callsPerSec: Math.round((lat.length * 1000) / ms),
  };
  console.log(JSON.stringify(r));
  return r;
}

function peakRss(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function stdioRun(dir, count, inFlight) {
  const child = spawn(BINARY, ['-tpl', dir, '-login=false'], { stdio: ['pipe', 'pipe', 'ignore'] });
  let buf = '';
  const waiting = new Map();
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const msg = JSON.parse(line);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let next = 1;
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  const lat = [];
  const start = performance.now();
  let issued = 0;
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      while (issued++ < count) {
        const t0 = performance.now();
        const r = await call('tools/call', { name: 'read_file', arguments: { path: '/k1.tpl' }, _meta: meta });
        if (r.error || r.result.isError) throw new Error(JSON.stringify(r));
        lat.push(performance.now() - t0);
      }
    }),
  );
  const ms = performance.now() - start;
  child.stdin.end();
  return summary('stdio 1 KiB read, 64 in flight', lat, ms);
}

function startHttp(dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, ['-http', '127.0.0.1:0', '-tpl', dir, '-login=false'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, KORVI_MCP_HTTP_TOKEN: TOKEN },
    });
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /(http:\/\/\S+)/.exec(err);
      if (m) resolve({ child, url: new URL(m[1]) });
    });
    child.on('exit', () => reject(new Error(err)));
  });
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

function post(url, body, headers) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request(
      url,
      {
        method: 'POST',
        agent,
        headers: {
          'Content-Type': 'application/json',
          Accept: 'application/json, text/event-stream',
          Authorization: `Bearer ${TOKEN}`,
          'Content-Length': data.length,
          ...headers,
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
        );
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

function modernCall(url, name, args) {
  return post(
    url,
    { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args, _meta: meta } },
    { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'tools/call', 'Mcp-Name': name },
  );
}

async function httpRun(url, count, inFlight) {
  const lat = [];
  const start = performance.now();
  let issued = 0;
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      while (issued++ < count) {
        const t0 = performance.now();
        const r = await modernCall(url, 'read_file', { path: '/k1.tpl' });
        if (r.status !== 200 || r.body.includes('"isError":true')) throw new Error(r.body);
        lat.push(performance.now() - t0);
      }
    }),
  );
  return summary('HTTP 1 KiB read, 64 in flight', lat, performance.now() - start);
}

async function loadRun(url, pid, clients, seconds) {
  let calls = 0;
  let errors = 0;
  const end = Date.now() + seconds * 1000;
  await Promise.all(
    Array.from({ length: clients }, async (_, i) => {
      const init = await post(url, {
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: `c${i}`, version: '1' } },
      });
      if (init.status !== 200) { errors++; return; }
      const h = { 'Mcp-Session-Id': init.headers['mcp-session-id'], 'MCP-Protocol-Version': '2025-11-25' };
      await post(url, { jsonrpc: '2.0', method: 'notifications/initialized' }, h);
      let id = 2;
      while (Date.now() < end) {
        // A reset connection counts as an error rather than ending the run.
        const r = await post(url, {
          jsonrpc: '2.0', id: id++, method: 'tools/call',
          params: { name: 'read_file', arguments: { path: '/k1.tpl' } },
        }, h).catch((e) => ({ status: 0, body: String(e), headers: {} }));
        if (r.status !== 200 || r.body.includes('"isError":true')) {
          if (errors++ < 3) console.error(`load: ${r.status} ${r.body.slice(0, 200)}`);
        }
        calls++;
      }
      await new Promise((resolve) => {
        const req = http.request(url, { method: 'DELETE', agent, headers: { ...h, Authorization: `Bearer ${TOKEN}` } }, (res) => { res.resume(); res.on('end', resolve); });
        req.end();
      });
    }),
  );
  const r = { name: `${clients} clients for ${seconds} s`, calls, errors, callsPerSec: Math.round(calls / seconds), peakRssKiB: peakRss(pid) };
  console.log(JSON.stringify(r));
  return r;
}

async function bigRun(url) {
  const text = 'x'.repeat(16 * 1024 * 1024 - 64);
  let t0 = performance.now();
  const w = await modernCall(url, 'write_file', { path: '/big.txt', content: text });
  const writeMs = performance.now() - t0;
  if (w.status !== 200 || w.body.includes('"isError":true')) throw new Error(w.body.slice(0, 500));
  t0 = performance.now();
  const r = await modernCall(url, 'read_file', { path: '/big.txt' });
  const readMs = performance.now() - t0;
  if (r.status !== 200 || r.body.length < text.length) throw new Error(r.body.slice(0, 500));
  const out = { name: '16 MiB over HTTP', writeMs: Math.round(writeMs), readMs: Math.round(readMs) };
  console.log(JSON.stringify(out));
  return out;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvi-http-bench-'));
fs.writeFileSync(path.join(dir, 'k1.tpl'), 'a'.repeat(1024));
try {
  await stdioRun(dir, 2000, 64); // warm-up
  await stdioRun(dir, 20000, 64);
  if (!STDIO_ONLY) {
    const { child, url } = await startHttp(dir);
    try {
      await httpRun(url, 2000, 64); // warm-up
      await httpRun(url, 20000, 64);
      await loadRun(url, child.pid, 200, LOAD_SECONDS);
      await bigRun(url);
      console.log(JSON.stringify({ name: 'server peak RSS after all', peakRssKiB: peakRss(child.pid) }));
    } finally {
      child.kill('SIGTERM');
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
agent.destroy();
