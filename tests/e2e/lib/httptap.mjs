// A wire tap for an HTTP client in another process (the Inspector CLI): a
// proxy on 127.0.0.1 that passes every request and reply through untouched,
// streams included, and records each JSON-RPC message of their bodies in
// `wire` as [direction, message], '>' from the client and '<' from the
// server, each event of an event stream as it arrives. A body that is not
// JSON is recorded as its text, so that the schema check reports it.
import http from 'node:http';

function record(wire, dir, text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = { unparsed: text };
  }
  for (const msg of Array.isArray(value) ? value : [value]) wire.push([dir, msg]);
}

// Records the data of each event of a text/event-stream body, chunk by chunk.
function eventStream(wire) {
  let rest = '';
  return (chunk) => {
    rest += chunk.toString('utf8');
    let end;
    while ((end = rest.search(/\r?\n\r?\n/)) >= 0) {
      const data = rest
        .slice(0, end)
        .split(/\r?\n/)
        .filter((l) => l.startsWith('data:'))
        .map((l) => l.slice(l.startsWith('data: ') ? 6 : 5));
      rest = rest.slice(end).replace(/^\r?\n\r?\n/, '');
      if (data.length) record(wire, '<', data.join('\n'));
    }
  };
}

// Starts the proxy in front of `target` (the server's URL); resolves with
// the URL that the client is to use in its place, the same path on the
// proxy. Closed when the test ends.
export async function tapProxy(t, target, wire) {
  const to = new URL(target);
  const proxy = http.createServer((req, res) => {
    const body = [];
    req.on('data', (c) => body.push(c));
    req.on('end', () => {
      const sent = Buffer.concat(body);
      if (sent.length) record(wire, '>', sent.toString('utf8'));
      const up = http.request(
        new URL(req.url, to),
        { method: req.method, headers: req.headers },
        (reply) => {
          res.writeHead(reply.statusCode, reply.headers);
          const type = reply.headers['content-type'] ?? '';
          const onEvent = type.startsWith('text/event-stream') ? eventStream(wire) : null;
          const got = [];
          reply.on('data', (c) => {
            if (onEvent) onEvent(c);
            else got.push(c);
            res.write(c);
          });
          reply.on('end', () => {
            const text = Buffer.concat(got).toString('utf8');
            if (type.startsWith('application/json') && text) record(wire, '<', text);
            res.end();
          });
        },
      );
      up.on('error', () => res.destroy());
      res.on('close', () => up.destroy());
      up.end(sent);
    });
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    proxy.closeAllConnections();
    proxy.close();
  });
  return `http://127.0.0.1:${proxy.address().port}${to.pathname}${to.search}`;
}
