// korvi-devserver: serves the stand-in business server, or manages access
// credentials and settings in its database.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth.h"
#include "db.h"
#include "httpd/server.h"
#include "platform/console.h"
#include "seed.h"
#include "server.h"

namespace korvi::dev {
namespace {

// Usage text, written to standard output for --help and -h and to standard error after each usage
// error (see Usage); kept as one raw string so its alignment shows as it prints.
constexpr const char* kUsage = R"(usage:
  korvi-devserver [flags]                 serve on 127.0.0.1
      --port N                  port, 0 picks a free one (default 8088)
      --db PATH                 SQLite file, or :memory: (default ./korvi-devserver.db)
      --account T:USER=PASS     login account, repeatable; also
                                KORVI_DEVSERVER_ACCOUNTS="T:USER=PASS,..."
      --token-key KEY           token signing key (or KORVI_DEVSERVER_TOKEN_KEY;
                                default: random per start)
      --token-ttl SECONDS       token lifetime (default 3600)
      --credential T[:S1,S2]=SECRET
                                accept SECRET as a credential of tenant T (scopes
                                default to all), repeatable; for throw-away setups
                                such as --db :memory:
      --seed                    add the demo site to the tenant of each account and
                                --credential (or to "demo")
      --set KEY=VALUE           store a setting, repeatable
                                (e.g. mcp.content.delete_enable=true)
      --public-site             site pages (/site/TENANT/) readable without signing in
      --quiet                   no request log on standard error
  korvi-devserver credential create --tenant T [--scopes S1,S2] [--db PATH]
  korvi-devserver credential list [--db PATH]
  korvi-devserver credential revoke ID [--db PATH]
  korvi-devserver setting set KEY VALUE [--db PATH]
  korvi-devserver setting get KEY [--db PATH]
scopes: content:read, content:write, editor (default: all three)
)";

// The parsed command line: value flags keep every repeat in the multimap, switches are only
// present or absent, and positional words hold the subcommand and its operands in the order given.
struct Args {
  std::multimap<std::string, std::string> flags;
  std::set<std::string> bools;
  std::vector<std::string> positional;

  // With a flag given more than once, multimap::find may return any of its values; repeatable
  // flags are read through All instead.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = flags.find(name);
    return it == flags.end() ? fallback : it->second;
  }
  // Every value of a repeatable flag in the order given, since emplace puts equal keys after the
  // ones already stored; empty when the flag is absent.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [b, e] = flags.equal_range(name); b != e; ++b) out.push_back(b->second);
    return out;
  }
};

// Flags are accepted anywhere on the line, also after a subcommand ("credential create --tenant
// T"); a name in neither set is an unknown-flag error.
const std::set<std::string> kValueFlags = {"port",      "db",  "account", "credential", "token-key",
                                           "token-ttl", "set", "tenant",  "scopes"};
const std::set<std::string> kBoolFlags = {"seed", "quiet", "public-site", "help", "h"};

// Exit status 2 marks a usage error, apart from Fatal's 1 for runtime failures.
int Usage(const std::string& error) {
  std::cerr << "korvi-devserver: " << error << "\n" << kUsage;
  return 2;
}

// Accepts -flag and --flag, with the value after "=" or as the next argument.
bool ParseArgs(int argc, char** argv, Args& out, std::string& error) {
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" or a word without a leading dash is positional; "-5" counts as flag "5" and fails
    // as unknown.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    // Strips one or two dashes, so "---x" becomes "-x" and is rejected as unknown.
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=', so the value may contain more: "--account=t:u=p" gives name
    // "account", value "t:u=p".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (kBoolFlags.count(name)) {
      if (value) {
        error = "flag --" + name + " takes no value";
        return false;
      }
      out.bools.insert(name);
    } else if (kValueFlags.count(name)) {
      // Without "=", the next argument is the value even when it starts with a dash ("--token-key
      // -x").
      if (!value) {
        if (i + 1 >= argc) {
          error = "flag --" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      out.flags.emplace(name, *value);
    } else {
      error = "unknown flag " + a;
      return false;
    }
  }
  return true;
}

// Bounds are inclusive; "0" is matched here rather than through ParseId so that --port 0 passes.
// Example: "70000" with hi 65535 gives nothing.
std::optional<int64_t> ParseNumber(const std::string& s, int64_t lo, int64_t hi) {
  auto id = s == "0" ? std::optional<int64_t>(0) : ParseId(s);
  if (!id || *id < lo || *id > hi) return std::nullopt;
  return id;
}

// An unset variable and an empty one both read as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exit status 1 for failures once the arguments were valid.
int Fatal(const std::string& msg) {
  std::cerr << "korvi-devserver: " << msg << "\n";
  return 1;
}

// The path may be ":memory:", as the usage text allows; on failure `error` gets the database
// message and null is returned.
std::unique_ptr<Db> OpenDb(const Args& args, std::string& error) {
  std::string path = args.Get("db", "./korvi-devserver.db");
  auto db = Db::Open(path);
  if (!db) {
    error = db.error().message;
    return nullptr;
  }
  return std::move(*db);
}

// "a,b" -> {"a", "b"}: known scopes only, without repeats, at least one.
Result<std::vector<std::string>> ParseScopes(const std::string& list) {
  std::vector<std::string> scopes;
  // Running to i == size handles the text after the last comma; empty pieces are skipped. Example:
  // "content:read,,editor,content:read" gives {content:read, editor}.
  for (size_t i = 0; i <= list.size();) {
    // find returns npos when no comma is left; min clamps it to the end.
    size_t j = std::min(list.find(',', i), list.size());
    std::string s = list.substr(i, j - i);
    if (!s.empty()) {
      if (std::find(kScopes.begin(), kScopes.end(), s) == kScopes.end()) {
        return Fail("unknown scope " + s);
      }
      if (std::find(scopes.begin(), scopes.end(), s) == scopes.end()) scopes.push_back(s);
    }
    i = j + 1;
  }
  // An empty list or one of only commas is refused.
  if (scopes.empty()) return Fail("no scope named in \"" + list + "\"");
  return scopes;
}

// A --credential flag after parsing: the secret stays in memory; only its digest reaches the
// database.
struct FixedCredential {
  std::string tenant, secret;
  std::vector<std::string> scopes;
};

// "tenant[:scope,scope]=secret"
Result<FixedCredential> ParseFixedCredential(const std::string& arg) {
  size_t eq = arg.find('=');
  // eq == 0 means no tenant part and eq + 1 == size an empty secret; both are refused.
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
    return Fail("--credential wants TENANT[:SCOPES]=SECRET");
  }
  std::string head = arg.substr(0, eq);
  size_t colon = head.find(':');
  // The secret is everything after the first '=', so it may contain '='. With no colon, substr(0,
  // npos) keeps the whole head as tenant and the scopes stay all of kScopes. Example:
  // "shop:content:read=abc" gives tenant "shop", scopes {content:read}.
  FixedCredential c{head.substr(0, colon), arg.substr(eq + 1), kScopes};
  if (c.tenant.empty()) return Fail("--credential wants TENANT[:SCOPES]=SECRET");
  if (colon != std::string::npos) {
    auto scopes = ParseScopes(head.substr(colon + 1));
    if (!scopes) return std::unexpected(scopes.error());
    c.scopes = *scopes;
  }
  return c;
}

int Credential(const Args& args) {
  const auto& pos = args.positional;
  std::string error;
  if (pos.size() < 2) return Usage("credential needs create, list or revoke");
  const std::string& verb = pos[1];
  if (verb == "create") {
    std::string tenant = args.Get("tenant");
    if (tenant.empty()) return Usage("credential create needs --tenant");
    // The raw list is kept for the summary line printed after creation.
    std::string list = args.Get("scopes", "content:read,content:write,editor");
    auto scopes = ParseScopes(list);
    if (!scopes) return Usage(scopes.error().message);
    auto db = OpenDb(args, error);
    if (!db) return Fatal(error);
    // The new secret goes to standard output alone, so scripts can capture it; only its SHA-256
    // hex digest is stored, and the notice goes to standard error.
    std::string secret = NewCredential();
    auto id = db->AddCredential(tenant, *scopes, Sha256Hex(secret), SystemSeconds());
    if (!id) return Fatal(id.error().message);
    std::cout << secret << std::endl;
    std::cerr << "credential " << *id << " for tenant " << tenant << " (" << list
              << "); it is shown only once\n";
    return 0;
  }
  if (verb == "list") {
    auto db = OpenDb(args, error);
    if (!db) return Fatal(error);
    auto rows = db->Credentials();
    if (!rows) return Fatal(rows.error().message);
    std::cout << "ID\tTENANT\tSCOPES\tCREATED\tSTATE\n";
    for (const auto& r : *rows) {
      std::string scopes;
      // Joins the scopes with commas, no comma before the first.
      for (const auto& s : r.scopes) scopes += (scopes.empty() ? "" : ",") + s;
      std::cout << r.id << "\t" << r.tenant << "\t" << scopes << "\t" << r.createdAt << "\t"
                << (r.revokedAt ? "revoked" : "active") << "\n";
    }
    return 0;
  }
  if (verb == "revoke") {
    // Exactly one ID after "revoke"; ParseId refuses non-numbers before the database is opened.
    if (pos.size() != 3) return Usage("credential revoke needs one ID");
    auto id = ParseId(pos[2]);
    if (!id) return Usage("credential id must be a positive number");
    auto db = OpenDb(args, error);
    if (!db) return Fatal(error);
    if (auto r = db->RevokeCredential(*id, SystemSeconds()); !r) return Fatal(r.error().message);
    std::cout << "revoked credential " << *id << "\n";
    return 0;
  }
  return Usage("unknown credential command " + verb);
}

int Setting(const Args& args) {
  const auto& pos = args.positional;
  std::string error;
  // Subcommand forms are matched by exact word counts; anything else falls through to the usage
  // error.
  if (pos.size() == 4 && pos[1] == "set") {
    auto db = OpenDb(args, error);
    if (!db) return Fatal(error);
    if (auto r = db->SetSetting(pos[2], pos[3]); !r) return Fatal(r.error().message);
    return 0;
  }
  if (pos.size() == 3 && pos[1] == "get") {
    auto db = OpenDb(args, error);
    if (!db) return Fatal(error);
    auto v = db->Setting(pos[2]);
    if (!v) return Fatal(v.error().message);
    // The outer result is a database failure; an empty inner optional means the key has no stored
    // value.
    if (!*v) return Fatal("setting " + pos[2] + " is not set");
    std::cout << **v << "\n";
    return 0;
  }
  return Usage("want: setting set KEY VALUE | setting get KEY");
}

// A request to stop the server: SIGINT or SIGTERM (Ctrl-C) through the
// HTTP library's StopSignals, and a console's Ctrl-C, Ctrl-Break or close
// where the system sends those apart from signals (Windows).
class StopRequests {
 public:
  // Routes a console stop into the same StopSignals that SIGINT and SIGTERM reach, so Wait returns
  // for either.
  StopRequests() {
    platform::OnConsoleStop([this] { signals_.Request(); });
  }
  // Clears the handler, so the lambda capturing `this` cannot run after the object is gone;
  // copying is deleted for the same reason.
  ~StopRequests() { platform::OnConsoleStop({}); }
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  void Wait() { signals_.Wait(); }

 private:
  httpd::StopSignals signals_;
};

int Serve(const Args& args) {
  // Serving takes no positional words; a stray one is most likely a misspelt subcommand.
  if (!args.positional.empty()) return Usage("unexpected argument " + args.positional[0]);
  ServerOptions opts;
  auto port = ParseNumber(args.Get("port", "8088"), 0, 65535);
  if (!port) return Usage("--port must be a number from 0 to 65535");
  opts.port = static_cast<int>(*port);
  // The lifetime is capped at ten years of seconds.
  auto ttl = ParseNumber(args.Get("token-ttl", "3600"), 1, int64_t{10} * 365 * 24 * 3600);
  if (!ttl) return Usage("--token-ttl must be a positive number of seconds");
  opts.tokenTtl = *ttl;
  // The flag wins over the environment variable; when both are empty the key stays empty here.
  opts.tokenKey = args.Get("token-key", Env("KORVI_DEVSERVER_TOKEN_KEY"));
  opts.logRequests = !args.bools.count("quiet");
  opts.publicSite = args.bools.count("public-site") > 0;
  // Accounts from the environment come first, then each --account in order.
  auto env_accounts = ParseAccountList(Env("KORVI_DEVSERVER_ACCOUNTS"));
  if (!env_accounts) return Usage("KORVI_DEVSERVER_ACCOUNTS: " + env_accounts.error().message);
  opts.accounts = *env_accounts;
  for (const auto& arg : args.All("account")) {
    auto a = ParseAccount(arg);
    if (!a) return Usage(a.error().message);
    opts.accounts.push_back(*a);
  }
  std::vector<FixedCredential> credentials;
  for (const auto& arg : args.All("credential")) {
    auto c = ParseFixedCredential(arg);
    if (!c) return Usage(c.error().message);
    credentials.push_back(*c);
  }
  std::vector<std::pair<std::string, std::string>> settings;
  // Splits at the first '=': the value may contain '=' or be empty, the key may not be empty.
  for (const auto& kv : args.All("set")) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) return Usage("--set wants KEY=VALUE, got " + kv);
    settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }

  std::string error;
  auto db = OpenDb(args, error);
  if (!db) return Fatal(error);
  // Settings and credentials are written before the server starts, so its first request already
  // sees them.
  for (const auto& [k, v] : settings) {
    if (auto r = db->SetSetting(k, v); !r) return Fatal(r.error().message);
  }
  // Only the digest is looked up; a credential is added only when no active one with that digest
  // exists, so restarting with the same file and flags does not add it again.
  for (const auto& c : credentials) {
    std::string digest = Sha256Hex(c.secret);
    auto known = db->ActiveCredential(digest);
    if (!known) return Fatal(known.error().message);
    if (*known) continue;  // registered by an earlier start
    if (auto r = db->AddCredential(c.tenant, c.scopes, digest, SystemSeconds()); !r) {
      return Fatal("--credential for tenant " + c.tenant + ": " + r.error().message);
    }
  }
  // Each tenant is seeded once, the set dropping repeats; "demo" is used when no account or
  // credential names a tenant.
  if (args.bools.count("seed")) {
    std::set<std::string> tenants;
    for (const auto& a : opts.accounts) tenants.insert(a.tenant);
    for (const auto& c : credentials) tenants.insert(c.tenant);
    if (tenants.empty()) tenants.insert("demo");
    for (const auto& t : tenants) {
      auto r = SeedDemo(*db, t, SystemSeconds());
      if (!r) return Fatal("seed " + t + ": " + r.error().message);
    }
  }
  // Only a warning: the server still starts.
  if (opts.accounts.empty() && credentials.empty()) {
    std::cerr << "korvi-devserver: no accounts given (--account or KORVI_DEVSERVER_ACCOUNTS); "
                 "logins will fail, credentials still work\n";
  }

  // Stop requests are taken from here on; before, they end the process.
  StopRequests stop;
  DevServer server(*db, opts);
  auto bound = server.Start();
  if (!bound) return Fatal(bound.error().message);
  // Prints the port actually bound, which matters with --port 0.
  std::cout << "listening on http://127.0.0.1:" << *bound << std::endl;

  // Blocks until a stop request; the server is then stopped before the database is released.
  stop.Wait();
  std::cerr << "korvi-devserver: stopping\n";
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace korvi::dev

int main(int argc, char** argv) {
  using namespace korvi::dev;
  Args args;
  std::string error;
  // Parsing errors end with status 2 before any subcommand runs.
  if (!ParseArgs(argc, argv, args, error)) return Usage(error);
  if (args.bools.count("help") || args.bools.count("h")) {
    std::cout << kUsage;
    return 0;
  }
  // The first positional word picks the subcommand; without one the server is started.
  if (!args.positional.empty() && args.positional[0] == "credential") return Credential(args);
  if (!args.positional.empty() && args.positional[0] == "setting") return Setting(args);
  return Serve(args);
}
