// The binary over plain pipes, for what the official transport hides: the
// raw bytes of each line (malformed input) and the exit status.
import { spawn } from 'node:child_process';

import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

import { BINARY } from './harness.mjs';

const PROTOCOL_VERSION = '2025-06-18';

function spawnServer({ cwd, args = [], env = {} }) {
  const child = spawn(BINARY, args, {
    cwd,
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c.toString('utf8');
  });
  child.stdin.on('error', () => {}); // a server that died shows in `exited`
  return { child, exited, stderr: () => stderr };
}

// A line-level client: writes raw lines, reads reply lines in order.
export class RawServer {
  static async start(t, opts) {
    const s = new RawServer(spawnServer(opts));
    t.after(() => s.kill());
    await new Promise((resolve, reject) => {
      s.child.once('spawn', resolve);
      s.child.once('error', reject);
    });
    const init = await s.request('initialize', {
      protocolVersion: PROTOCOL_VERSION,
      capabilities: {},
      clientInfo: { name: 'korvi-e2e-raw', version: '0.0.0' },
    });
    if (!init.result) throw new Error(`initialize failed: ${JSON.stringify(init)}`);
    s.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return s;
  }

  constructor({ child, exited, stderr }) {
    this.child = child;
    this.exited = exited;
    this.stderr = stderr;
    this.nextId = 1;
    this.lines = [];
    this.waiters = [];
    this.pending = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      this.pending = Buffer.concat([this.pending, chunk]);
      let nl;
      while ((nl = this.pending.indexOf(0x0a)) >= 0) {
        const line = this.pending.subarray(0, nl).toString('utf8');
        this.pending = this.pending.subarray(nl + 1);
        const w = this.waiters.shift();
        if (w) w.resolve(line);
        else this.lines.push(line);
      }
    });
    child.stdout.on('end', () => {
      for (const w of this.waiters.splice(0)) w.reject(new Error('server closed its output'));
    });
  }

  // Writes `data` (a string or bytes) and a line feed; resolves when written.
  writeLine(data) {
    const bytes = Buffer.concat([Buffer.isBuffer(data) ? data : Buffer.from(data), Buffer.from('\n')]);
    return new Promise((resolve, reject) => {
      this.child.stdin.write(bytes, (err) => (err ? reject(err) : resolve()));
    });
  }

  send(message) {
    return this.writeLine(JSON.stringify(message));
  }

  // The next line the server writes, parsed.
  async next(timeoutMs = 20000) {
    const line =
      this.lines.length > 0
        ? this.lines.shift()
        : await new Promise((resolve, reject) => {
            const w = { resolve, reject };
            this.waiters.push(w);
            setTimeout(() => {
              const i = this.waiters.indexOf(w);
              if (i >= 0) {
                this.waiters.splice(i, 1);
                reject(new Error('no reply from the server'));
              }
            }, timeoutMs).unref();
          });
    return JSON.parse(line);
  }

  // Sends a request and returns the next message, which must be its reply.
  async request(method, params) {
    const id = this.nextId++;
    await this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    const reply = await this.next();
    if (reply.id !== id) throw new Error(`expected the reply to ${id}, got ${JSON.stringify(reply)}`);
    return reply;
  }

  callTool(name, args) {
    return this.request('tools/call', { name, arguments: args });
  }

  // Closes standard input and waits for the process to end.
  async closeInput() {
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// An MCP client transport over a child process that it spawns itself, so
// that a test can see how the process ends. close() only ends standard input.
export class ChildTransport {
  constructor(opts) {
    this.opts = opts;
    this.readBuffer = new ReadBuffer();
  }

  async start() {
    const { child, exited, stderr } = spawnServer(this.opts);
    this.child = child;
    this.exited = exited;
    this.stderr = stderr;
    child.stdout.on('data', (chunk) => {
      this.readBuffer.append(chunk);
      for (;;) {
        let msg;
        try {
          msg = this.readBuffer.readMessage();
        } catch (err) {
          this.onerror?.(err);
          continue;
        }
        if (msg === null) break;
        this.onmessage?.(msg);
      }
    });
    child.once('close', () => this.onclose?.());
    await new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', reject);
    });
  }

  send(message) {
    return new Promise((resolve, reject) => {
      this.child.stdin.write(serializeMessage(message), (err) => (err ? reject(err) : resolve()));
    });
  }

  async close() {
    this.child.stdin.end();
  }
}
