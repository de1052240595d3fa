// Reads the resources of a Windows program (PE32+) the way the file's
// properties dialog does, and checks korvi-mcp.exe's: the version
// information (fixed and string versions, product name, description,
// copyright from LICENSE) and the application manifest (asInvoker, Windows
// 10/11, long paths, UTF-8 code page).
//
//   node resources.mjs <program.exe> <version> <LICENSE>
import assert from 'node:assert/strict';
import fs from 'node:fs';

const RT_VERSION = 16;
const RT_MANIFEST = 24;

// The data of the first resource of `type` (first name, first language).
function resource(pe, type) {
  const peAt = pe.readUInt32LE(0x3c);
  assert.equal(pe.toString('latin1', peAt, peAt + 4), 'PE\0\0', 'not a PE file');
  const coff = peAt + 4;
  const sections = pe.readUInt16LE(coff + 2);
  const optSize = pe.readUInt16LE(coff + 16);
  const opt = coff + 20;
  assert.equal(pe.readUInt16LE(opt), 0x20b, 'not PE32+');
  const rsrcRva = pe.readUInt32LE(opt + 112 + 2 * 8);
  assert.ok(rsrcRva !== 0, 'the program has no resources');
  const table = opt + optSize;
  const offsetOf = (rva) => {
    for (let i = 0; i < sections; i++) {
      const s = table + 40 * i;
      const va = pe.readUInt32LE(s + 12);
      const size = Math.max(pe.readUInt32LE(s + 8), pe.readUInt32LE(s + 16));
      if (rva >= va && rva < va + size) return pe.readUInt32LE(s + 20) + (rva - va);
    }
    throw new Error(`RVA ${rva} is in no section`);
  };
  const base = offsetOf(rsrcRva);
  // The entries of a directory: [id or null for a name, offset, isDirectory].
  const entries = (dir) => {
    const n = pe.readUInt16LE(dir + 12) + pe.readUInt16LE(dir + 14);
    return Array.from({ length: n }, (_, i) => {
      const e = dir + 16 + 8 * i;
      const name = pe.readUInt32LE(e);
      const to = pe.readUInt32LE(e + 4);
      return [name & 0x80000000 ? null : name, base + (to & 0x7fffffff), (to & 0x80000000) !== 0];
    });
  };
  const typeEntry = entries(base).find(([id]) => id === type);
  if (!typeEntry) return null;
  let [, at, isDir] = typeEntry;
  while (isDir) [, at, isDir] = entries(at)[0];
  return pe.subarray(offsetOf(pe.readUInt32LE(at)), offsetOf(pe.readUInt32LE(at)) + pe.readUInt32LE(at + 4));
}

// VS_VERSIONINFO as a tree of { key, value, children }: a text value as a
// string, a binary one as a Buffer.
function versionNode(buf, at) {
  const align = (n) => (n + 3) & ~3;
  const length = buf.readUInt16LE(at);
  const valueLength = buf.readUInt16LE(at + 2);
  const text = buf.readUInt16LE(at + 4) === 1;
  let end = at + 6;
  while (buf.readUInt16LE(end) !== 0) end += 2;
  const key = buf.toString('utf16le', at + 6, end);
  const valueAt = align(end + 2);
  const valueBytes = text ? valueLength * 2 : valueLength;
  let value = buf.subarray(valueAt, valueAt + valueBytes);
  if (text) value = value.toString('utf16le').replace(/\0+$/, '');
  const children = [];
  for (let c = align(valueAt + valueBytes); c < at + length; ) {
    const child = versionNode(buf, c);
    children.push(child);
    c = align(c + child.length);
  }
  return { key, value, children, length };
}

const [exe, version, license] = process.argv.slice(2);
const pe = fs.readFileSync(exe);

const info = resource(pe, RT_VERSION);
assert.ok(info, 'no version information');
const root = versionNode(info, 0);
assert.equal(root.key, 'VS_VERSION_INFO');
assert.equal(root.value.readUInt32LE(0), 0xfeef04bd, 'VS_FIXEDFILEINFO signature');
const [major, minor, patch] = version.split('.').map(Number);
const ms = (major << 16) | minor;
const ls = patch << 16;
assert.deepEqual(
  [root.value.readUInt32LE(8), root.value.readUInt32LE(12), root.value.readUInt32LE(16), root.value.readUInt32LE(20)],
  [ms, ls, ms, ls],
  'fixed file and product versions',
);
const strings = {};
for (const table of root.children.find((c) => c.key === 'StringFileInfo')?.children ?? []) {
  for (const s of table.children) strings[s.key] = s.value;
}
const holder = fs.readFileSync(license, 'utf8').split('\n').find((l) => l.startsWith('Copyright '));
assert.equal(strings.ProductName, 'korvi-mcp');
assert.equal(strings.FileVersion, version);
assert.equal(strings.ProductVersion, version);
assert.equal(strings.OriginalFilename, 'korvi-mcp.exe');
assert.equal(strings.LegalCopyright, holder);
assert.match(strings.FileDescription, /^korvi-mcp: \S/);

const manifest = resource(pe, RT_MANIFEST)?.toString('utf8');
assert.ok(manifest, 'no application manifest');
for (const want of [
  /<requestedExecutionLevel level="asInvoker"/,
  /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\/>/,
  /<longPathAware [^>]*>true<\/longPathAware>/,
  /<activeCodePage [^>]*>UTF-8<\/activeCodePage>/,
]) {
  assert.match(manifest, want);
}
console.log(`${exe}: ${strings.ProductName} ${strings.ProductVersion}, "${strings.LegalCopyright}", manifest ok`);
