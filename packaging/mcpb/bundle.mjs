// Writes the manifest of a korvi-mcp MCP Bundle (.mcpb), and checks an
// unpacked bundle the way a desktop assistant starts it: the command, its
// arguments and environment from the manifest with the user's settings filled
// in, then one initialize exchange over standard input and output.
//
//   node bundle.mjs manifest <linux|win32> <version> <folder>   writes <folder>/manifest.json
//   node bundle.mjs check <folder> [runner]                      starts the server, e.g. runner=wine64
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

// The manifest version: 0.3 is the newest that every current desktop client
// reads (0.4 only adds the "uv" server type).
const MANIFEST_VERSION = "0.3";

function manifest(platform, version) {
  const program = platform === "win32" ? "korvi-mcp.exe" : "korvi-mcp";
  return {
    manifest_version: MANIFEST_VERSION,
    name: "korvi-mcp",
    display_name: "korvi-mcp",
    version,
    description: "Author page templates in a local folder and publish them through your site's business server.",
    long_description:
      "korvi-mcp lets the assistant list, read, write, edit, move and delete the page templates in one " +
      "local folder (confined to it and to the template file types), preview and publish them through " +
      "the site's business server, and manage the site's categories, tags and content records.",
    author: { name: "korvi-mcp developers" },
    license: "MIT",
    keywords: ["templates", "website", "cms"],
    server: {
      type: "binary",
      entry_point: `server/${program}`,
      mcp_config: {
        command: `\${__dirname}/server/${program}`,
        args: ["-tpl", "${user_config.template_dir}", "-server", "${user_config.server_url}"],
        env: { KORVI_MCP_CREDENTIAL: "${user_config.credential}" },
      },
    },
    user_config: {
      template_dir: {
        type: "directory",
        title: "Template folder",
        description: "The local folder that holds the site's page templates; the server works only inside it.",
        required: true,
      },
      server_url: {
        type: "string",
        title: "Business server address",
        description: "The address of the site's business server, e.g. https://cms.example.com (empty: local templates only).",
        required: false,
        default: "",
      },
      credential: {
        type: "string",
        title: "Access credential",
        description: "The access credential the business server issued for this assistant.",
        required: false,
        sensitive: true,
        default: "",
      },
    },
    compatibility: { platforms: [platform] },
  };
}

// What a client substitutes: ${__dirname} and ${user_config.NAME}.
function substitute(text, dir, settings) {
  return text
    .replaceAll("${__dirname}", dir)
    .replace(/\$\{user_config\.([A-Za-z0-9_]+)\}/g, (_, name) => {
      if (!(name in settings)) throw new Error(`the manifest names an undeclared setting ${name}`);
      return settings[name];
    });
}

async function check(dir, runner) {
  const m = JSON.parse(readFileSync(path.join(dir, "manifest.json"), "utf8"));
  const entry = path.join(dir, m.server.entry_point);
  if (!existsSync(entry)) throw new Error(`the bundle lacks its program ${m.server.entry_point}`);
  if (!runner && (statSync(entry).mode & 0o111) === 0) throw new Error(`${m.server.entry_point} is not executable`);
  for (const doc of ["README.md", "LICENSE", "korvi-mcp.example.json"]) {
    if (!existsSync(path.join(dir, doc))) throw new Error(`the bundle lacks ${doc}`);
  }
  const work = mkdtempSync(path.join(tmpdir(), "korvi-bundle-"));
  try {
    // A folder that does not exist yet: the server makes it, which shows the
    // setting reached it.
    const settings = { template_dir: path.join(work, "site templates"), server_url: "", credential: "" };
    for (const name of Object.keys(m.user_config)) if (!(name in settings)) settings[name] = "";
    const cfg = m.server.mcp_config;
    let command = substitute(cfg.command, dir, settings);
    let args = cfg.args.map((a) => substitute(a, dir, settings));
    if (runner) [command, args] = [runner, [command, ...args]];
    const env = { ...process.env };
    for (const [k, v] of Object.entries(cfg.env ?? {})) env[k] = substitute(v, dir, settings);
    const reply = await exchange(command, args, env, work);
    if (reply.id !== 1 || !reply.result?.protocolVersion || !reply.result?.serverInfo?.name) {
      throw new Error(`the reply to initialize is not a result: ${JSON.stringify(reply)}`);
    }
    if (!existsSync(settings.template_dir)) throw new Error("the server did not make the template folder it was given");
    console.log(`bundle: ${m.name} ${m.version} (${m.compatibility.platforms}) answers initialize as ` +
                `${reply.result.serverInfo.name} ${reply.result.serverInfo.version}`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

function exchange(command, args, env, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`no reply to initialize within 60 s; standard error: ${err}`));
    }, 60000);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.stderr.on("data", (d) => (err += d));
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) child.stdin.end();
    });
    child.on("close", (code) => {
      clearTimeout(timer);
      const line = out.split("\n")[0];
      if (code !== 0) return reject(new Error(`the server ended with status ${code}; standard error: ${err}`));
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`not a JSON reply: ${line}; standard error: ${err}`));
      }
    });
    child.stdin.write(
      JSON.stringify({
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bundle-check", version: "1" } },
      }) + "\n",
    );
  });
}

const [cmd, ...rest] = process.argv.slice(2);
try {
  if (cmd === "manifest" && rest.length === 3) {
    const [platform, version, dir] = rest;
    if (platform !== "linux" && platform !== "win32") throw new Error(`unknown platform ${platform}`);
    writeFileSync(path.join(dir, "manifest.json"), JSON.stringify(manifest(platform, version), null, 2) + "\n");
  } else if (cmd === "check" && (rest.length === 1 || rest.length === 2)) {
    await check(rest[0], rest[1]);
  } else {
    throw new Error("usage: bundle.mjs manifest <linux|win32> <version> <folder> | check <folder> [runner]");
  }
} catch (e) {
  console.error(`bundle: ${e.message}`);
  process.exit(1);
}
