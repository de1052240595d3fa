// The editor client's four operations and the reading of their replies.
#include "editor/client.h"

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "json/decode.h"
#include "json/members.h"

namespace korvi::editor {
namespace {

using json::Ordered;

// Longest error excerpt in bytes; Upload also uses it as its reply cap, since a failing upload
// needs no more of the body.
constexpr std::size_t kErrExcerpt = 512;
// Reply cap of 8 MiB (8,388,608 bytes), given as maxBody to the JSON requests and the config
// request.
constexpr std::size_t kMaxReply = 8u * 1024 * 1024;

using Reply = std::vector<json::Member<Ordered>>;

// The members of the first value of a reply; whatever follows it is ignored.
// Bytes that are not UTF-8 are read as U+FFFD inside strings, as a string
// reader takes them; they never end a value, so the scan is unaffected.
Result<Reply> ReadReply(std::string_view body) {
  // The first value's text is made valid UTF-8 before its members are taken, and a value that is
  // not an object fails in the words "an object".
  return json::ObjectMembers<Ordered>(json::ToValidUtf8(json::FirstValueText(body)), "an object");
}

// Reply members: null keeps the zero value, another type is a failure.
constexpr json::Reader<Ordered> kReply(json::Words<Ordered>{.integer = "a 64-bit integer"});

// The member's name becomes the error path, so a type failure says which reply member was wrong.
Result<void> ReadString(json::Member<Ordered>& m, std::string& out) {
  return kReply.String(m.value, out, json::Path().Member(m.name));
}

Result<void> ReadInt64(const json::Member<Ordered>& m, std::int64_t& out) {
  return kReply.Int64(m.value, out, json::Path().Member(m.name));
}

// Each listed member is read into its field by name; a null expiresAt stays 0, while a wrong type
// in any member fails the whole decode.
Result<LoginResponse> DecodeLogin(std::string_view body) {
  auto reply = ReadReply(body);
  if (!reply) return std::unexpected(reply.error());
  LoginResponse r;
  auto ok = json::ReadFields<Ordered>(
      *reply, {{"token", [&](auto& m) { return ReadString(m, r.token); }},
               {"tokenType", [&](auto& m) { return ReadString(m, r.tokenType); }},
               {"expiresAt", [&](auto& m) { return ReadInt64(m, r.expiresAt); }},
               {"username", [&](auto& m) { return ReadString(m, r.username); }}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// A null html or error stays empty; which of the two is set is left to the caller.
Result<RenderResponse> DecodeRender(std::string_view body) {
  auto reply = ReadReply(body);
  if (!reply) return std::unexpected(reply.error());
  RenderResponse r;
  auto ok = json::ReadFields<Ordered>(*reply,
                                      {{"html", [&](auto& m) { return ReadString(m, r.html); }},
                                       {"error", [&](auto& m) { return ReadString(m, r.error); }}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// The text is the operation, then "（HTTP 401）：" for status 401, then the trimmed excerpt of the
// body.
std::unexpected<Error> StatusFailure(const char* what, const http::Response& resp) {
  return Fail(std::string(what) + "（HTTP " + std::to_string(resp.status) + "）：" +
              ReadErrBody(resp.body));
}

}  // namespace

std::string ReadErrBody(std::string_view body) {
  // substr clamps at the body's size, so a short body is taken whole; a body of white space alone
  // gives "".
  return std::string(TrimSpace(body.substr(0, kErrExcerpt)));
}

Result<std::string_view> FirstValue(std::string_view body) {
  const std::string_view text = json::FirstValueText(body);
  // The repaired copy is parsed only to check the value; the returned view is the unrepaired text
  // and points into body, so it lives only as long as body.
  if (auto v = json::Parse(json::ToValidUtf8(text)); !v) return std::unexpected(v.error());
  return text;
}

// Examples: "" gives ".", "///" gives "/", "a/b/" gives "b", "tpl.html" gives itself.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return "/";
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

Client::Client(std::shared_ptr<config::Config> cfg) : Client(std::move(cfg), kTimeout) {}

Client::Client(std::shared_ptr<config::Config> cfg, std::chrono::milliseconds timeout)
    : cfg_(std::move(cfg)), http_(timeout) {}

void Client::Authorize(http::Request& req) const {
  // The token is read at every request, so one stored by Login applies to the next call; an empty
  // token sends no Authorization header.
  const std::string token = cfg_->Token();
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
}

Result<http::Response> Client::PostJson(const CancelToken& ctx, const std::string& url,
                                        const Ordered& record) const {
  // The record is serialised as the body and the reply is capped at kMaxReply; Authorize then adds
  // the bearer token when one is stored.
  http::Request req{.method = "POST",
                    .url = url,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = json::Write(record),
                    .maxBody = kMaxReply};
  Authorize(req);
  return http_.Do(req, ctx);
}

Result<LoginResponse> Client::Login(const CancelToken& ctx, const std::string& server,
                                    const std::string& username,
                                    const std::string& password) const {
  // Arguments are stored before the settings are read, so s reflects them, and they stay stored
  // even if the login fails afterwards.
  if (!server.empty()) cfg_->SetServer(server, "");
  if (!username.empty() || !password.empty()) cfg_->SetCredentials(username, password);
  const config::Settings s = cfg_->Get();
  // Checked after the merge, so a call with empty arguments logs in with the saved account.
  if (s.Username.empty()) return Fail("缺少登录账号（username）");
  auto url = cfg_->LoginUrl();
  if (!url) return std::unexpected(url.error());

  auto resp = PostJson(ctx, *url, Ordered{{"username", s.Username}, {"password", s.Password}});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("登录失败", *resp);
  auto out = DecodeLogin(resp->body);
  if (!out) return Fail("解析登录响应失败：" + out.error().message);
  // A 200 reply whose token is empty or null fails here, and the stored token is left as it was.
  if (out->token.empty()) return Fail("登录响应缺少 token");
  // Stored only after every check has passed.
  cfg_->SetToken(out->token);
  return out;
}

Result<RenderResponse> Client::Render(const CancelToken& ctx, const std::string& source,
                                      const std::string& name,
                                      const std::optional<json::Value>& data) const {
  auto url = cfg_->EditorUrl("api/render");
  if (!url) return std::unexpected(url.error());
  Ordered body{{"source", source}};
  if (!name.empty()) body["name"] = name;
  // A present but null data is left out just like an absent one.
  if (data && !data->is_null()) body["data"] = Ordered(*data);

  auto resp = PostJson(ctx, *url, body);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("预览失败", *resp);
  auto out = DecodeRender(resp->body);
  if (!out) return Fail("解析预览响应失败：" + out.error().message);
  return out;
}

Result<std::string> Client::ConfigJSON(const CancelToken& ctx) const {
  auto url = cfg_->EditorUrl("api/config");
  if (!url) return std::unexpected(url.error());
  http::Request req{.method = "GET", .url = *url, .maxBody = kMaxReply};
  Authorize(req);
  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("获取配置失败", *resp);
  auto text = FirstValue(resp->body);
  if (!text) return Fail("解析配置响应失败：" + text.error().message);
  // Copied because the view points into the reply body, which ends with resp.
  return std::string(*text);
}

Result<void> Client::Upload(const CancelToken& ctx, const std::string& localPath,
                            const std::string& target, const std::string& content,
                            const Progress& progress) const {
  auto url = cfg_->EditorUrl("api/upload");
  if (!url) return std::unexpected(url.error());
  // e.g. localPath "dir/tpl.html" with an empty target gives path "/tpl.html" and filename
  // "tpl.html"; target "/a/b/" gives filename "b".
  const std::string path = target.empty() ? "/" + BaseName(localPath) : target;
  http::Request req{.method = "POST",
                    .url = *url,
                    .form =
                        std::vector<http::Part>{
                            {.name = "path", .data = path},
                            {.name = "file",
                             .data = content,
                             .filename = BaseName(path),
                             .contentType = "application/octet-stream"},
                        },
                    // A success reply is not read; an error needs its excerpt only.
                    .maxBody = kErrExcerpt,
                    .progress = progress};
  Authorize(req);
  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("上传失败", *resp);
  return {};
}

}  // namespace korvi::editor
