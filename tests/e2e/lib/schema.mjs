// Checks every message of a session against the official JSON Schema of the
// protocol revision it belongs to (schema/<revision>.json): a legacy message
// against the revision that "initialize" settled, a modern one against the
// revision its request names in _meta. Requests, notifications, results (by
// the method they answer) and errors each against their own definition; a
// batch (a JSON array) as the batch of its revision and then message by
// message. An error to a message whose id could not be read belongs to the
// revision in force (before "initialize", the newest); the one exemption
// from the schemas is its "id": null under the three revisions that require
// an id in every error. Progress notifications carry no member that their
// revision does not define.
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

// The revisions whose error replies must carry an id, so that one to a
// message whose id could not be read has "id": null; the later ones leave it
// out. Only 2025-03-26 defines batches.
const NULL_ID = ['2024-11-05', '2025-03-26', '2025-06-18'];
const BATCHES = '2025-03-26';

const schemas = new Map();
function schemaOf(revision) {
  if (!schemas.has(revision)) {
    schemas.set(revision, JSON.parse(fs.readFileSync(path.join(here, '..', 'schema', `${revision}.json`), 'utf8')));
  }
  return schemas.get(revision);
}

// The members the revision defines for the params of notifications/progress.
function progressMembers(revision) {
  const schema = schemaOf(revision);
  const defs = schema.definitions ?? schema.$defs;
  let params = defs.ProgressNotification.properties.params;
  if (params.$ref) params = defs[params.$ref.split('/').pop()];
  return Object.keys(params.properties);
}

const validators = new Map();
function validator(revision, name) {
  const key = `${revision} ${name}`;
  if (validators.has(key)) return validators.get(key);
  let ajv = validators.get(revision);
  if (!ajv) {
    const schema = schemaOf(revision);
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
  let lastModern = false; // the client's last message named the modern revision
  const one = (dir, msg) => {
    if (dir === '>') {
      const meta = msg?.params?._meta;
      lastModern = typeof meta === 'object' && meta !== null && VERSION_KEY in meta;
    }
    if (typeof msg !== 'object' || msg === null || Array.isArray(msg)) return; // a malformed message of the client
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
      if (dir === '<' && msg.method === 'notifications/progress') {
        const extra = Object.keys(msg.params ?? {}).filter((k) => !progressMembers(revision).includes(k));
        if (extra.length) {
          problems.push(`${revision} progress: members it does not define ${JSON.stringify(extra)}: ${JSON.stringify(msg)}`);
        }
      }
      return;
    }
    const unread = msg.id === undefined || msg.id === null; // an error to a message whose id was not read
    const req = unread ? null : pending.get(JSON.stringify(msg.id));
    const revision = unread
      ? lastModern ? MODERN : legacy ?? MODERN
      : req?.revision ?? legacy ?? REVISIONS[REVISIONS.length - 2];
    seen.add(revision);
    // The one exemption: "id": null where the revision requires an id.
    const checked = msg.id === null && NULL_ID.includes(revision) && 'error' in msg ? { ...msg, id: 0 } : msg;
    check(problems, revision, 'JSONRPCMessage', checked, msg);
    if ('result' in msg && req) {
      if (req.method === 'initialize') legacy = msg.result.protocolVersion;
      const name = RESULTS[req.method];
      if (name) check(problems, req.method === 'initialize' ? legacy : revision, name, msg.result, msg);
    }
    if ('error' in msg) {
      const name = revision >= '2025-11-25' ? 'JSONRPCErrorResponse' : 'JSONRPCError';
      check(problems, revision, name, checked, msg);
      if (msg.error.code === -32022) check(problems, MODERN, 'UnsupportedProtocolVersionError', msg, msg);
    }
  };
  for (const [dir, msg] of log) {
    if (!Array.isArray(msg)) {
      one(dir, msg);
      continue;
    }
    // A batch: only the revision in force may define it.
    const revision = legacy ?? MODERN;
    seen.add(revision);
    if (revision !== BATCHES) {
      problems.push(`${revision} has no batches: ${JSON.stringify(msg).slice(0, 300)}`);
    } else {
      const exempt = msg.map((m) => (m?.id === null && 'error' in m ? { ...m, id: 0 } : m));
      check(problems, revision, dir === '>' ? 'JSONRPCBatchRequest' : 'JSONRPCBatchResponse', exempt, msg);
    }
    if (dir === '<' && msg.length === 0) problems.push('an empty batch reply');
    for (const m of msg) one(dir, m);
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
