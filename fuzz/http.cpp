// The HTTP request path without a network: any bytes, as one connection
// sends them, through the HTTP parser, the framing checks and the
// endpoint's routes (a server with one tool, a token and both eras). What
// comes back is nothing or a sequence of replies, each beginning with a
// status line, and never more replies than requests were begun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/http_transport.h"
#include "mcp/server.h"

namespace {

struct TextInput {
  std::string text;
};

korvi::mcp::HttpServer& Endpoint() {
  using namespace korvi::mcp;
  static McpServer* server = [] {
    auto* s = new McpServer({"fuzz", "Fuzz", "1.0"}, "");
    s->AddTool<TextInput>({"echo", "Echo", "echoes"},
                          Record<TextInput>().Field("text", &TextInput::text, kRequired, "text"),
                          [](const CallContext&, const TextInput& in) -> korvi::Result<ToolResult> {
                            return TextResult(in.text);
                          });
    return s;
  }();
  static std::unique_ptr<HttpServer> http = [] {
    HttpOptions o;
    o.token = "fuzz-token";
    o.maxBody = 1 << 16;
    return HttpServer::Unbound(*server, o);
  }();
  return *http;
}

std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = Endpoint().Feed(in);
  if (out.empty()) return 0;
  if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) {
    std::fprintf(stderr, "a reply without a status line: %.200s\n", out.c_str());
    std::abort();
  }
  // Each request begins with a line of its own; a reply answers one.
  const std::size_t replies = Count(out, "\r\n\r\n") > 0 ? Count(out, "HTTP/1.") : 0;
  if (replies > Count(in, "\n") + 1) {
    std::fprintf(stderr, "%zu replies to %zu lines\n", replies, Count(in, "\n"));
    std::abort();
  }
  return 0;
}
