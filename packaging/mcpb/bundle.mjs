// Writes the manifest of a korvi-mcp MCP Bundle (.mcpb), and checks an
// unpacked bundle the way a desktop assistant starts it: the command, its
// arguments and environment from the manifest with the user's settings filled
// in, then one initialize exchange over standard input and output.
//
//   node bundle.mjs manifest <linux|win32> <version> <folder>   writes <folder>/manifest.json
//   node bundle.mjs check <folder> [runner]                      starts the server, e.g. runner=wine64
//
// The check fills in every setting: the configuration file under a
// temporary home folder, a user name and a password; after initialize it
// calls `configure`, which saves the file where the setting says and reports
// the user name and whether a password arrived. The end-to-end suite starts
// the program the same way (Launch) against the stand-in business server.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

// The manifest version: 0.3 is the newest that every current desktop client
// reads (0.4 only adds the "uv" server type).
const MANIFEST_VERSION = "0.3";

export function manifest(platform, version) {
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
        args: [
          "-tpl",
          "${user_config.template_dir}",
          "-server",
          "${user_config.server_url}",
          "-config",
          "${user_config.config_file}",
          "-user",
          "${user_config.user_name}",
        ],
        // Secrets go in the environment: a command line is in every user's
        // process list.
        env: { KORVI_MCP_CREDENTIAL: "${user_config.credential}", KORVI_MCP_PASSWORD: "${user_config.password}" },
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
      // A text rather than a file picker: the file need not exist yet
      // (`configure` creates it).
      config_file: {
        type: "string",
        title: "Configuration file",
        description:
          "Where the server keeps its settings (the configure tool saves them here); it need not exist yet.",
        required: false,
        default: "${HOME}/.plenora-mcp.json",
      },
      user_name: {
        type: "string",
        title: "User name",
        description: "Sign in with a user name and password instead of a credential: tenant:account, e.g. demo:admin.",
        required: false,
        default: "",
      },
      password: {
        type: "string",
        title: "Password",
        description: "The password of that user name (given to the server in its environment, never on its command line).",
        required: false,
        sensitive: true,
        default: "",
      },
    },
    compatibility: { platforms: [platform] },
  };
}

// What a client substitutes: ${__dirname}, ${HOME} and ${user_config.NAME}.
function substitute(text, dir, settings, home) {
  return text
    .replaceAll("${__dirname}", dir)
    .replaceAll("${HOME}", home)
    .replace(/\$\{user_config\.([A-Za-z0-9_]+)\}/g, (_, name) => {
      if (!(name in settings)) throw new Error(`the manifest names an undeclared setting ${name}`);
      return substitute(settings[name], dir, {}, home);
    });
}

// How a desktop assistant starts the bundle in `dir` whose manifest is `m`:
// { command, args, env } with `settings` (by name; a setting left out takes
// its default, else "") filled in, ${HOME} being `home`. `env` holds the
// manifest's variables only; a runner (e.g. wine) goes before the command.
export function Launch(m, dir, settings, home, runner) {
  const all = {};
  for (const [name, decl] of Object.entries(m.user_config ?? {})) all[name] = settings[name] ?? decl.default ?? "";
  const cfg = m.server.mcp_config;
  let command = substitute(cfg.command, dir, all, home);
  let args = cfg.args.map((a) => substitute(a, dir, all, home));
  if (runner) [command, args] = [runner, [command, ...args]];
  const env = {};
  for (const [k, v] of Object.entries(cfg.env ?? {})) env[k] = substitute(v, dir, all, home);
  return { command, args, env };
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
    // A template folder that does not exist yet: the server makes it, which
    // shows the setting reached it. The configuration file keeps its default
    // under a home folder of the check's own.
    const home = path.join(work, "home");
    mkdirSync(home);
    const settings = {
      template_dir: path.join(work, "site templates"),
      user_name: "bundle:check",
      password: "check-password",
    };
    const { command, args, env } = Launch(m, dir, settings, home, runner);
    if (args.includes(settings.password)) throw new Error("the password is on the command line");
    const [init, configured] = await exchange(command, args, { ...process.env, ...env }, work);
    if (init.id !== 1 || !init.result?.protocolVersion || !init.result?.serverInfo?.name) {
      throw new Error(`the reply to initialize is not a result: ${JSON.stringify(init)}`);
    }
    if (!existsSync(settings.template_dir)) throw new Error("the server did not make the template folder it was given");
    const text = configured.result?.content?.[0]?.text;
    if (configured.result?.isError || !text) throw new Error(`configure failed: ${JSON.stringify(configured)}`);
    const { config } = JSON.parse(text);
    if (config.username !== settings.user_name || config.passwordSet !== true) {
      throw new Error(`the user name and password did not reach the server: ${text}`);
    }
    const saved = path.join(home, ".plenora-mcp.json");
    if (!existsSync(saved)) throw new Error(`configure did not save ${saved} (the configuration file setting)`);
    console.log(`bundle: ${m.name} ${m.version} (${m.compatibility.platforms}) answers initialize as ` +
                `${init.result.serverInfo.name} ${init.result.serverInfo.version}; settings reach it`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// Sends initialize, then a `configure` call without arguments (which saves
// the configuration file), and returns both replies once the server has
// ended at the end of its input.
function exchange(command, args, env, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`no replies within 60 s; standard error: ${err}`));
    }, 60000);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.stderr.on("data", (d) => (err += d));
    child.stdout.on("data", (d) => {
      out += d;
      if (out.split("\n").length > 2) child.stdin.end();
    });
    child.on("close", (code) => {
      clearTimeout(timer);
      const lines = out.split("\n").slice(0, 2);
      if (code !== 0) return reject(new Error(`the server ended with status ${code}; standard error: ${err}`));
      try {
        resolve(lines.map((l) => JSON.parse(l)));
      } catch {
        reject(new Error(`not JSON replies: ${lines.join("\n")}; standard error: ${err}`));
      }
    });
    const send = (msg) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...msg }) + "\n");
    send({
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bundle-check", version: "1" } },
    });
    send({ method: "notifications/initialized" });
    send({ id: 2, method: "tools/call", params: { name: "configure", arguments: {} } });
  });
}

// The command line, when run as a program (not imported).
async function main() {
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
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) await main();
