// The binary as a newcomer or an end-to-end test runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// mkdtemp replaces the X's with a unique name and creates the directory. The destructor removes
// the whole tree, including the files that the spawned processes write.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/devserver-cli-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Joins `name` onto the directory with '/', giving a path inside it.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Starts the binary with its standard output on a pipe and its standard
// error in `err_file`.
pid_t Spawn(const std::vector<std::string>& args, int& out_fd, const std::string& err_file) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  // In the child, standard output becomes the pipe's write end, and standard error goes to a file
  // that is truncated so each run starts empty.
  if (pid == 0) {
    dup2(fds[1], 1);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    close(fds[0]);
    std::vector<char*> argv;
    std::string bin = KORVI_DEVSERVER_BINARY;
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be the binary's full path from the build. If the
    // exec fails, _exit(127) ends the child without running the test process's exit handlers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end, or ReadAll would never see end of file after
  // the child exits.
  close(fds[1]);
  out_fd = fds[0];
  return pid;
}

// Reads until end of file, that is, until every writer of the pipe has closed it, normally when
// the child exits.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

struct Finished {
  int status;
  std::string out, err;
};

Finished RunToEnd(const std::vector<std::string>& args, const TempDir& dir) {
  int out_fd = -1;
  std::string err_file = dir / "run.err";
  pid_t pid = Spawn(args, out_fd, err_file);
  // Standard output is drained before waitpid: a child that fills the pipe buffer would block on
  // its write and never exit.
  std::string out = ReadAll(out_fd);
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream e(err_file);
  std::stringstream err;
  err << e.rdbuf();
  // A child ended by a signal reports -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, err.str()};
}

// A server process, stopped with SIGTERM at the end of the scope.
class Served {
 public:
  // Waits up to 10 s for the first line of standard output. It reads one byte at a time so nothing
  // after the newline is taken from the pipe, and a failed poll or end of file stops the wait
  // early.
  Served(const std::vector<std::string>& args, const TempDir& dir) : errFile_(dir / "serve.err") {
    pid_ = Spawn(args, outFd_, errFile_);
    std::string line;
    pollfd p{outFd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (read(outFd_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    firstLine = line;
    size_t colon = line.rfind(':');
    if (line.starts_with("listening on http://127.0.0.1:") && colon != std::string::npos) {
      port = std::stoi(line.substr(colon + 1));
    }
  }
  ~Served() { Stop(); }
  // Setting pid_ to -1 makes a second call, such as the destructor's after an explicit Stop, just
  // return the recorded status.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(outFd_);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  std::string Err() const {
    std::ifstream e(errFile_);
    std::stringstream s;
    s << e.rdbuf();
    return s.str();
  }
  json Post(const std::string& path, const json& body, const std::string& token = "") const {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c.Post(path, h, body.dump(), "application/json");
    // With exceptions off, a body that is not JSON parses to a discarded value, and a missing
    // reply gives null, so a test's comparison fails instead of throwing.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json Get(const std::string& path, const std::string& token) const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(path, {{"Authorization", "Bearer " + token}});
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  std::string firstLine;
  int port = 0;

 private:
  std::string errFile_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int status_ = -1;
};

TEST(DevServerBinary, StartsOnAFreePortWithTheDemoSiteAndLogsNoSecrets) {
  TempDir dir;
  // With port 0 the system picks a free port, which the server reports in its first line.
  Served s({"--port", "0", "--db", ":memory:", "--seed", "--account", "demo:admin=s3cr3t-pw"}, dir);
  ASSERT_GT(s.port, 0) << "first line: " << s.firstLine;
  json login = s.Post("/api/login", {{"username", "demo:admin"}, {"password", "s3cr3t-pw"}});
  std::string token = login.value("token", "");
  ASSERT_FALSE(token.empty()) << login;
  json tree = s.Get("/api/tenant/v1/cates/tree", token);
  ASSERT_GE(tree["data"].size(), 2u);
  EXPECT_EQ(tree["data"][0]["children"].size(), 2u);
  EXPECT_GE(s.Get("/api/tenant/v1/contents", token)["data"]["total"], 3);
  EXPECT_GE(s.Get("/api/tenant/v1/tags", token)["data"].size(), 3u);
  // These two requests put the password into a query and an encoded line break into a path; the
  // checks below read the log on standard error after a clean stop.
  s.Get("/api/tenant/v1/contents?keyword=s3cr3t-pw", token);
  s.Get("/api/tenant/v1/x%0A2001/01/01%2000:00:00%20GET%20/forged%20200%200.1ms", token);
  EXPECT_EQ(s.Stop(), 0);

  std::string log = s.Err();
  EXPECT_NE(log.find(" POST /api/login 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /api/tenant/v1/contents 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  // The first 20 characters of the token are enough to show that no part of it reached the log.
  EXPECT_EQ(log.find(token.substr(0, 20)), std::string::npos) << log;
  // A decoded line break or space in a path cannot forge a log line.
  EXPECT_NE(
      log.find(" GET /api/tenant/v1/x%0A2001/01/01%2000:00:00%20GET%20/forged%20200%200.1ms 404 "),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2001/01/01"), std::string::npos) << log;
}

// `credential create` prints the secret on the first line of its output. The server then runs
// twice on the same file, with a scan of the files in between and revocation from a separate
// process at the end.
TEST(DevServerBinary, CredentialsAndContentSurviveRestartsAndRevocation) {
  TempDir dir;
  std::string db = dir / "dev.db";
  Finished created = RunToEnd({"credential", "create", "--tenant", "demo", "--db", db}, dir);
  ASSERT_EQ(created.status, 0) << created.err;
  std::string secret = created.out.substr(0, created.out.find('\n'));
  ASSERT_TRUE(secret.starts_with("kvc_")) << created.out;
  Finished set = RunToEnd({"setting", "set", "mcp.content.delete_enable", "true", "--db", db}, dir);
  ASSERT_EQ(set.status, 0) << set.err;

  std::string id;
  {
    Served s({"--port", "0", "--db", db, "--seed", "--quiet"}, dir);
    ASSERT_GT(s.port, 0) << s.firstLine;
    json ex = s.Post("/api/mcp/v1/credential/exchange", {{"token", secret}});
    EXPECT_EQ(ex["data"]["tenant_id"], "demo") << ex;
    id = s.Post("/api/mcp/v1/contents", {{"title", "kept"}}, secret)["data"].value("id", "");
    ASSERT_FALSE(id.empty());
  }
  // Only the digest is stored: the clear credential is nowhere in the files.
  for (const auto& entry : fs::directory_iterator(fs::path(db).parent_path())) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }

  Served s({"--port", "0", "--db", db, "--seed", "--quiet"}, dir);
  ASSERT_GT(s.port, 0) << s.firstLine;
  EXPECT_EQ(s.Get("/api/mcp/v1/contents/" + id, secret)["data"]["title"], "kept");
  EXPECT_EQ(s.Get("/api/mcp/v1/cates/tree", secret)["data"].size(), 3u);  // seeded once
  Finished list = RunToEnd({"credential", "list", "--db", db}, dir);
  // The list is tab-separated: id, tenant and scopes. A credential created without --scopes shows
  // all three scopes.
  EXPECT_NE(list.out.find("1\tdemo\tcontent:read,content:write,editor\t"), std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find(secret), std::string::npos);
  // Revoking from another process applies to the running server at once.
  ASSERT_EQ(RunToEnd({"credential", "revoke", "1", "--db", db}, dir).status, 0);
  EXPECT_EQ(s.Post("/api/mcp/v1/credential/exchange", {{"token", secret}}),
            (json{{"code", 401}, {"message", "invalid or revoked credential"}}));
  // Revoking an id that is already revoked exits with status 1.
  EXPECT_EQ(RunToEnd({"credential", "revoke", "1", "--db", db}, dir).status, 1);
}

TEST(DevServerBinary, FixedCredentialServesAThrowAwaySite) {
  TempDir dir;
  // The tenant comes before the first ':', the scopes before the '=', and the secret after it.
  Served s({"--port", "0", "--db", ":memory:", "--seed", "--quiet", "--credential",
            "shop:content:read,editor=kvc_fixed-for-tests"},
           dir);
  ASSERT_GT(s.port, 0) << s.firstLine;
  json ex = s.Post("/api/mcp/v1/credential/exchange", {{"token", "kvc_fixed-for-tests"}});
  EXPECT_EQ(
      ex["data"],
      (json{{"tenant_id", "shop"}, {"type", "tenant"}, {"scopes", {"content:read", "editor"}}}));
  EXPECT_EQ(s.Get("/api/mcp/v1/cates/tree", "kvc_fixed-for-tests")["data"].size(), 3u);
  // Without content:write, creating a tag gets code 403.
  EXPECT_EQ(s.Post("/api/mcp/v1/tags", {{"name", "x"}}, "kvc_fixed-for-tests")["code"], 403);
}

TEST(DevServerBinary, CommandLineErrorsExitWithStatusTwo) {
  TempDir dir;
  // The cases are an unknown flag, a port above 65535, a flag with no value, an account without a
  // tenant, a create without a tenant, an unknown scope, and a setting with no value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"},
        {"--port", "70000"},
        {"--port"},
        {"--account", "nocolon=pw"},
        {"credential", "create", "--scopes", "content:read"},
        {"credential", "create", "--tenant", "t", "--scopes", "root"},
        {"setting", "set", "only-key"}}) {
    Finished r = RunToEnd(args, dir);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
