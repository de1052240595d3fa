// The message path: lines in, reply lines out, through the real tool server
// (template, editor and content tools) on a scratch template root. Every
// line the server writes must be one JSON-RPC object. The input follows an
// initialize exchange, unless it starts with "RAW\n". Network calls go to a
// proxy address where nothing listens, so they fail at once. One tool server
// serves every input as a new connection; before each, the scratch directory
// is emptied and the settings and the template root start afresh, so that
// no input leaves anything to the next.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "confine.h"
#include "content/content.h"
#include "json/json.h"
#include "scratch.h"
#include "server/server.h"
#include "workspace/workspace.h"

namespace {

constexpr std::string_view kPrelude =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

int Memfd(std::string_view content) {
  const int fd = ::memfd_create("korvi-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::setenv(var, "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  korvi::fuzz::ConfineWrites(*argc, *argv, korvi::fuzz::ScratchDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string lines;
  if (input.starts_with("RAW\n")) {
    lines = input.substr(4);
  } else {
    lines.append(kPrelude).append(input);
  }

  const std::string& dir = korvi::fuzz::ScratchDir();
  static const auto cfg = korvi::config::Config::NewConfig();
  static const korvi::config::Settings fresh = [&] {
    cfg->Fields().TemplateDir = dir + "/templates";
    cfg->SetPath(dir + "/settings.json");
    return cfg->Get();
  }();
  static korvi::server::Server* const srv = [&] {
    auto made = korvi::server::Server::NewServer(cfg);
    if (!made) Fail("the tool server did not start: " + made.error().message, input);
    korvi::content::RegisterContentTools((*made)->MCP(), cfg, "/api/tenant/v1");
    return made->release();
  }();

  // A fresh start: an empty scratch directory, the first settings and a new
  // template root.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(e.path(), ec);
  cfg->Fields() = fresh;
  auto ws = korvi::workspace::Workspace::New(fresh.TemplateDir, fresh.Extensions, fresh.MaxUpload);
  if (!ws) Fail("the template root cannot be made: " + ws.error().message, input);
  srv->SetWorkspace(std::move(*ws));

  const int in = Memfd(lines), out = Memfd("");
  auto served = srv->MCP().Serve(in, out);
  const std::string replies = ReadAll(out);
  ::close(in);
  ::close(out);
  if (!served) Fail("serving failed: " + served.error().message, input);

  std::size_t from = 0;
  for (std::size_t nl; (nl = replies.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string_view line(replies.data() + from, nl - from);
    auto v = korvi::json::Parse(line);
    if (!v) Fail("a reply line is not JSON: " + v.error().message, input);
    if (!v->is_object() || v->value("jsonrpc", "") != "2.0")
      Fail("a reply line is not a JSON-RPC message: " + std::string(line), input);
    if (!v->contains("result") && !v->contains("error") && !v->contains("method"))
      Fail("a reply without result or error: " + std::string(line), input);
  }
  if (from != replies.size()) Fail("the last reply line is unterminated", input);
  return 0;
}
