// A wire tap for clients that start their own server: runs the command
// after the log file, passes its standard streams through untouched and
// writes every message line to the log, "> " for the client's and "< " for
// the server's.
//   node tap.mjs LOG COMMAND ARGS...
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const [log, command, ...args] = process.argv.slice(2);
const out = fs.openSync(log, 'a');
const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });

function lines(prefix) {
  let rest = '';
  return (chunk) => {
    rest += chunk.toString('utf8');
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      fs.writeSync(out, `${prefix} ${rest.slice(0, nl)}\n`);
      rest = rest.slice(nl + 1);
    }
  };
}
const fromClient = lines('>');
const fromServer = lines('<');
process.stdin.on('data', (c) => {
  fromClient(c);
  child.stdin.write(c);
});
process.stdin.on('end', () => child.stdin.end());
child.stdin.on('error', () => {});
child.stdout.on('data', (c) => {
  fromServer(c);
  process.stdout.write(c);
});
child.on('exit', (code, signal) => {
  fs.closeSync(out);
  process.exit(signal ? 1 : code ?? 0);
});
