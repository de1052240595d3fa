// The start-up connection: the credential check of credential mode and the
// login of compatibility mode.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/text.h"
#include "editor/client.h"
#include "http/http.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/members.h"

namespace korvi::app {
namespace {

using json::Ordered;

constexpr std::chrono::seconds kExchangeTimeout{10};
constexpr std::size_t kMaxExchangeReply = 1024 * 1024;

// The credential's facts as the business server reports them.
struct ExchangeInfo {
  std::string tenantID;
  std::string type;
  std::vector<std::string> scopes;
};

using Member = json::Member<Ordered>;

// Members: null keeps the zero value, another type is a failure; a number
// that is no integer is named by its kind alone, and an element of a list
// by the list.
constexpr json::Reader<Ordered> kReply(json::Words<Ordered>{.number = json::NumberWords::kKind});

Result<void> ReadString(Member& m, std::string& out) {
  return kReply.String(m.value, out, json::Path().Member(m.name));
}

Result<void> ReadInfo(Ordered& v, ExchangeInfo& info) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kReply.Wrong(v, "an object", json::Path().Member("data"));
  auto members = json::MembersOf(v);
  return json::ReadFields<Ordered>(
      members, {{"tenant_id", [&](Member& m) { return ReadString(m, info.tenantID); }},
                {"type", [&](Member& m) { return ReadString(m, info.type); }},
                {"scopes", [&](Member& m) {
                   info.scopes.clear();
                   return kReply.Strings(m.value, info.scopes, json::Path().Member(m.name));
                 }}});
}

// Reads the API envelope of a 200 reply: one whole JSON document. Bytes that
// are not UTF-8 are read as U+FFFD, as a string reader takes them.
Result<ExchangeInfo> DecodeEnvelope(std::string_view body) {
  auto members = json::ObjectMembers<Ordered>(json::ToValidUtf8(body), "an object");
  if (!members) return Fail("解析交换响应失败: " + members.error().message);

  std::int64_t code = 0;
  std::string message;
  ExchangeInfo info;
  auto ok = json::ReadFields<Ordered>(
      *members,
      {{"code",
        [&](Member& m) { return kReply.Int64(m.value, code, json::Path().Member(m.name)); }},
       {"message", [&](Member& m) { return ReadString(m, message); }},
       {"data", [&](Member& m) { return ReadInfo(m.value, info); }}});
  if (!ok) return Fail("解析交换响应失败: " + ok.error().message);
  if (code != 0) return Fail(message);
  return info;
}

// Verifies the credential with the business server. No Authorization header
// is sent; the request has its own 10-second client and is never cancelled.
Result<ExchangeInfo> ExchangeCredential(const std::string& server, const std::string& credential) {
  std::string base = server;
  while (base.ends_with('/')) base.pop_back();
  const http::Client client(kExchangeTimeout);
  const http::Request req{.method = "POST",
                          .url = base + "/api/mcp/v1/credential/exchange",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = json::Write(Ordered{{"token", credential}}),
                          .maxBody = kMaxExchangeReply};
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Fail("HTTP " + std::to_string(resp->status) + ": " + std::string(TrimSpace(resp->body)));
  }
  return DecodeEnvelope(resp->body);
}

std::string ScopesText(const std::vector<std::string>& scopes) {
  std::string out = "[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += ' ';
    out += scopes[i];
  }
  return out + "]";
}

}  // namespace

Result<void> StartupConnection(config::Config& cfg, const std::string& credential, bool login) {
  config::Settings& f = cfg.Fields();
  if (!credential.empty()) {
    if (f.ServerURL.empty()) return Fail("凭证模式需要 -server 指定业务服务器地址");
    f.EditorPath = "/api/mcp/v1/editor/";
    if (login) {
      auto info = ExchangeCredential(f.ServerURL, credential);
      if (!info) return Fail("MCP 凭证校验失败: " + info.error().message);
      cfg.SetToken(credential);
      Log("已通过 MCP 凭证校验：tenant=" + info->tenantID + " scopes=" + ScopesText(info->scopes) +
          " 模式=" + info->type + "（会话绑定该租户）");
    } else {
      cfg.SetToken(credential);
    }
    return {};
  }

  if (!login || f.ServerURL.empty() || f.Username.empty()) return {};
  // A client of its own over the same record (not owned: start-up keeps it).
  const std::string server = f.ServerURL, user = f.Username, pass = f.Password;
  const editor::Client client(std::shared_ptr<config::Config>(std::shared_ptr<void>(), &cfg));
  auto r = client.Login(CancelToken(), server, user, pass);
  if (!r) {
    Log("警告: 登录业务服务器失败（仍可使用本地模板工具）: " + r.error().message);
    return {};
  }
  Log("已登录业务服务器: " + server + "（账号密码模式为兼容方式，建议改用 -credential）");
  return {};
}

}  // namespace korvi::app
