// Serving over Streamable HTTP (-http ADDR): the address and the safety
// rules checked before binding (loopback by default; anywhere else only
// with allowed origins and a token), the token's source, and the one line
// that names the URL served.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/text.h"
#include "mcp/http_transport.h"
#include "platform/args.h"

namespace korvi::app {
namespace {

// "host:port", "[v6]:port" or ":port" (loopback); the port may be 0.
bool ParseAddress(std::string_view addr, std::string& host, int& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  port = std::atoi(std::string(p).c_str());
  if (port > 65535) return false;
  host = h.empty() ? "127.0.0.1" : std::string(h);
  return true;
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void ServeHttp(server::Server& srv, const HttpFlags& f) {
  mcp::HttpOptions o;
  if (!ParseAddress(f.address, o.host, o.port)) {
    Fatal("-http 地址无效: " + f.address + "（应为 主机:端口，例如 127.0.0.1:8931）");
  }
  o.allowedOrigins = SplitList(f.allowedOrigins);
  const bool loopback = mcp::IsLoopbackHost(o.host);
  if (!loopback && f.noAuth) Fatal("-http-no-auth 只能用于回环地址（127.0.0.1、localhost、::1）");
  if (!loopback && o.allowedOrigins.empty()) {
    Fatal("在非回环地址 " + o.host +
          " 上提供 HTTP 服务时必须用 -http-allowed-origins 列出允许的来源");
  }
  bool generated = false;
  if (!f.noAuth) {
    o.token = std::string(TrimSpace(f.token));
    if (o.token.empty()) {
      o.token = std::string(TrimSpace(platform::GetEnv("KORVI_MCP_HTTP_TOKEN").value_or("")));
    }
    if (o.token.empty()) {
      o.token = mcp::GeneratedToken();
      generated = true;
    }
  }
  srv.LockLocation(!f.allowConfigure);
  auto http = mcp::HttpServer::Bind(srv.MCP(), o);
  if (!http) Fatal("启动 HTTP 服务失败: " + http.error().message);
  if (generated) Log("HTTP 访问令牌（只显示这一次）: " + o.token);
  Log("MCP 服务地址: " + (*http)->Url());
  if (auto r = (*http)->Run(); !r) Fatal("MCP 服务退出: " + r.error().message);
}

}  // namespace korvi::app
