// Checks every message of a session against the official JSON Schema of the
// protocol revision it belongs to (schema/<revision>.json): a legacy message
// against the revision that "initialize" settled, a modern one against the
// revision its request names in _meta. Requests, notifications, results (by
// the method they answer) and errors each against their own definition.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REVISIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28'];
export const MODERN = '2026-07-28';
const VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';

const RESULTS = {
  initialize: 'InitializeResult',
  ping: 'EmptyResult',
  'logging/setLevel': 'EmptyResult',
  'tools/list': 'ListToolsResult',
  'tools/call': 'CallToolResult',
  'prompts/list': 'ListPromptsResult',
  'prompts/get': 'GetPromptResult',
  'server/discover': 'DiscoverResult',
  'subscriptions/listen': 'SubscriptionsListenResult',
};

const validators = new Map();
function validator(revision, name) {
  const key = `${revision} ${name}`;
  if (validators.has(key)) return validators.get(key);
  let ajv = validators.get(revision);
  if (!ajv) {
    const schema = JSON.parse(fs.readFileSync(path.join(here, '..', 'schema', `${revision}.json`), 'utf8'));
    const draft07 = schema.$schema.includes('draft-07');
    ajv = draft07
      ? new Ajv({ strict: false, allErrors: true, validateFormats: false })
      : new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
    ajv.addSchema(schema, revision);
    ajv.defs = draft07 ? 'definitions' : '$defs';
    validators.set(revision, ajv);
  }
  const v = ajv.compile({ $ref: `${revision}#/${ajv.defs}/${name}` });
  validators.set(key, v);
  return v;
}

// A failed check names the message and its schema errors, the deepest first:
// against a union (a request, a notification) the branches that the method
// rules out fail at the top, the one that matters further down.
function check(problems, revision, name, value, message) {
  const v = validator(revision, name);
  if (!v(value)) {
    const errors = [...v.errors]
      .sort((a, b) => b.instancePath.split('/').length - a.instancePath.split('/').length)
      .map((e) => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`);
    problems.push(
      `${revision} ${name}: ${JSON.stringify(message).slice(0, 300)}\n  ${[...new Set(errors)].join('\n  ').slice(0, 600)}`,
    );
  }
}

// `log` is a list of [direction, message]: '>' from the client, '<' from
// the server. Returns the problems found (empty when all is valid) and the
// revisions seen.
export function checkSession(log) {
  const problems = [];
  const seen = new Set();
  let legacy = null; // the revision "initialize" settled
  const pending = new Map(); // request id -> { method, revision }
  const revisionOf = (msg) => {
    const meta = msg.params?._meta;
    if (meta && VERSION_KEY in meta) return REVISIONS.includes(meta[VERSION_KEY]) ? meta[VERSION_KEY] : MODERN;
    if (msg.method === 'initialize' && REVISIONS.includes(msg.params?.protocolVersion)) {
      return msg.params.protocolVersion;
    }
    return legacy ?? REVISIONS[REVISIONS.length - 2];
  };
  let last = null; // the revision of the client's last request
  for (const [dir, msg] of log) {
    if ('method' in msg) {
      // A server notification belongs to a request: the subscription it
      // names, else the request before it.
      const sub = msg.params?._meta?.['io.modelcontextprotocol/subscriptionId'];
      const owner = dir === '<' && sub !== undefined ? pending.get(JSON.stringify(sub)) : null;
      const revision = dir === '<' ? owner?.revision ?? last ?? revisionOf(msg) : revisionOf(msg);
      if (dir === '>' && 'id' in msg) last = revision;
      seen.add(revision);
      const request = 'id' in msg;
      if (request) pending.set(JSON.stringify(msg.id), { method: msg.method, revision });
      if (dir === '>') check(problems, revision, request ? 'ClientRequest' : 'ClientNotification', msg, msg);
      else check(problems, revision, 'ServerNotification', msg, msg);
      check(problems, revision, 'JSONRPCMessage', msg, msg);
      continue;
    }
    const req = pending.get(JSON.stringify(msg.id));
    const revision = req?.revision ?? legacy ?? REVISIONS[REVISIONS.length - 2];
    seen.add(revision);
    check(problems, revision, 'JSONRPCMessage', msg, msg);
    if ('result' in msg && req) {
      if (req.method === 'initialize') legacy = msg.result.protocolVersion;
      const name = RESULTS[req.method];
      if (name) check(problems, req.method === 'initialize' ? legacy : revision, name, msg.result, msg);
    }
    if ('error' in msg) {
      const name = revision >= '2025-11-25' ? 'JSONRPCErrorResponse' : 'JSONRPCError';
      check(problems, revision, name, msg, msg);
      if (msg.error.code === -32022) check(problems, MODERN, 'UnsupportedProtocolVersionError', msg, msg);
    }
  }
  return { problems, revisions: [...seen].sort() };
}

// Fails unless every message of `log` is valid and the session used exactly
// `revisions`; a failure names each message and its schema error.
export function assertValid(log, revisions) {
  const { problems, revisions: seen } = checkSession(log);
  assert.deepEqual(problems, [], 'messages against the schema');
  assert.deepEqual(seen, revisions, 'protocol revisions');
}

// Reads a tap log (lib/tap.mjs): one "> " or "< " line per message.
export function readTap(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.length > 2)
    .map((l) => [l[0], JSON.parse(l.slice(2))]);
}
