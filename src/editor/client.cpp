// The editor client's four operations and the reading of their replies.
#include "editor/client.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace korvi::editor {
namespace {

using json::Ordered;

constexpr std::size_t kErrExcerpt = 512;
constexpr std::size_t kMaxReply = 8u * 1024 * 1024;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Index just past the closing quote of the string that opens at `i`, or the
// end of the text when it is unterminated.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

// Index just past the number that starts at `i` (the longest prefix that the
// number grammar allows; the reader judges what was taken).
std::size_t NumberEnd(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  std::size_t j = i;
  if (j < n && s[j] == '-') ++j;
  if (j < n && s[j] == '0') {
    ++j;
  } else {
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && s[j] == '.') {
    ++j;
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    while (j < n && IsDigit(s[j])) ++j;
  }
  return j;
}

// The text of the first value, found without parsing: containers end at the
// bracket that closes the first one (strings skipped), scalars at the end of
// their token. Nothing is validated here.
std::string_view ScanFirst(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && IsJSONSpace(body[i])) ++i;
  body.remove_prefix(i);
  if (body.empty()) return body;
  const char c = body[0];
  std::size_t end = 1;
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    end = body.size();
    for (std::size_t j = 0; j < body.size(); ++j) {
      const char ch = body[j];
      if (ch == '"') {
        j = StringEnd(body, j) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        end = j + 1;
        break;
      }
    }
  } else if (c == '"') {
    end = StringEnd(body, 0);
  } else if (c == '-' || IsDigit(c)) {
    end = NumberEnd(body, 0);
  } else if (IsLetter(c)) {
    end = 0;
    for (std::string_view lit : {"true", "false", "null"}) {
      if (body.starts_with(lit)) end = lit.size();
    }
    if (end == 0) {
      while (end < body.size() && IsLetter(body[end])) ++end;
    }
  }
  return body.substr(0, end);
}

// Bytes that are not UTF-8 are read as U+FFFD inside strings, as a string
// reader takes them; they never end a value, so the scan is unaffected.
Result<Ordered> ParseFirst(std::string_view body) {
  return json::ParseOrdered(json::ToValidUtf8(ScanFirst(body)));
}

std::string TypeName(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return "null";
    case Ordered::value_t::boolean:
      return "boolean";
    case Ordered::value_t::string:
      return "string";
    case Ordered::value_t::array:
      return "array";
    case Ordered::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Reply members: null keeps the zero value, another type is a failure.
Result<void> ReadString(const Ordered& v, const std::string& member, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Fail("cannot read " + TypeName(v) + " as a string for member " + member);
  }
  out = v.get_ref<const std::string&>();
  return {};
}

Result<void> ReadInt64(const Ordered& v, const std::string& member, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number()) {
    return Fail("cannot read number " + json::Write(v) + " as a 64-bit integer for member " +
                member);
  }
  return Fail("cannot read " + TypeName(v) + " as a 64-bit integer for member " + member);
}

struct Member {
  std::string_view name;
  std::function<Result<void>(const Ordered&, const std::string&)> read;
};

// Reads the listed members of a reply object; names match without regard to
// letter case, other members are ignored, a null reply leaves every member
// at its zero value.
Result<void> ReadObject(const Ordered& v, const std::vector<Member>& members) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("cannot read " + TypeName(v) + " as an object");
  for (const auto& [key, value] : v.items()) {
    for (const Member& m : members) {
      if (!MemberNameMatches(key, m.name)) continue;
      if (auto r = m.read(value, key); !r) return r;
      break;
    }
  }
  return {};
}

Result<LoginResponse> DecodeLogin(std::string_view body) {
  auto v = ParseFirst(body);
  if (!v) return std::unexpected(v.error());
  LoginResponse r;
  auto ok = ReadObject(
      *v,
      {{"token", [&](const Ordered& x, const std::string& k) { return ReadString(x, k, r.token); }},
       {"tokenType",
        [&](const Ordered& x, const std::string& k) { return ReadString(x, k, r.tokenType); }},
       {"expiresAt",
        [&](const Ordered& x, const std::string& k) { return ReadInt64(x, k, r.expiresAt); }},
       {"username",
        [&](const Ordered& x, const std::string& k) { return ReadString(x, k, r.username); }}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Result<RenderResponse> DecodeRender(std::string_view body) {
  auto v = ParseFirst(body);
  if (!v) return std::unexpected(v.error());
  RenderResponse r;
  auto ok = ReadObject(
      *v,
      {{"html", [&](const Ordered& x, const std::string& k) { return ReadString(x, k, r.html); }},
       {"error",
        [&](const Ordered& x, const std::string& k) { return ReadString(x, k, r.error); }}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

std::unexpected<Error> StatusFailure(const char* what, const http::Response& resp) {
  return Fail(std::string(what) + "（HTTP " + std::to_string(resp.status) + "）：" +
              readErrBody(resp.body));
}

}  // namespace

std::string readErrBody(std::string_view body) {
  return std::string(TrimSpace(body.substr(0, kErrExcerpt)));
}

bool MemberNameMatches(std::string_view key, std::string_view name) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  std::size_t i = 0;
  for (const char want : name) {
    const char w = lower(want);
    if (i < key.size() && lower(key[i]) == w) {
      ++i;
    } else if (w == 's' && key.substr(i).starts_with("\xC5\xBF")) {  // U+017F
      i += 2;
    } else if (w == 'k' && key.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Result<std::string_view> FirstValue(std::string_view body) {
  const std::string_view text = ScanFirst(body);
  if (auto v = json::Parse(json::ToValidUtf8(text)); !v) return std::unexpected(v.error());
  return text;
}

std::string baseName(std::string_view path) {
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

void Client::authorize(http::Request& req) const {
  const std::string token = cfg_->Token();
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
}

Result<http::Response> Client::postJSON(const CancelToken& ctx, const std::string& url,
                                        const Ordered& record) const {
  http::Request req{.method = "POST",
                    .url = url,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = json::Write(record),
                    .maxBody = kMaxReply};
  authorize(req);
  return http_.Do(req, ctx);
}

Result<LoginResponse> Client::Login(const CancelToken& ctx, const std::string& server,
                                    const std::string& username,
                                    const std::string& password) const {
  if (!server.empty()) cfg_->SetServer(server, "");
  if (!username.empty() || !password.empty()) cfg_->SetCredentials(username, password);
  const config::Settings s = cfg_->Get();
  if (s.Username.empty()) return Fail("缺少登录账号（username）");
  auto url = cfg_->loginURL();
  if (!url) return std::unexpected(url.error());

  auto resp = postJSON(ctx, *url, Ordered{{"username", s.Username}, {"password", s.Password}});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("登录失败", *resp);
  auto out = DecodeLogin(resp->body);
  if (!out) return Fail("解析登录响应失败：" + out.error().message);
  if (out->token.empty()) return Fail("登录响应缺少 token");
  cfg_->SetToken(out->token);
  return out;
}

Result<RenderResponse> Client::Render(const CancelToken& ctx, const std::string& source,
                                      const std::string& name,
                                      const std::optional<json::Value>& data) const {
  auto url = cfg_->editorURL("api/render");
  if (!url) return std::unexpected(url.error());
  Ordered body{{"source", source}};
  if (!name.empty()) body["name"] = name;
  if (data && !data->is_null()) body["data"] = Ordered(*data);

  auto resp = postJSON(ctx, *url, body);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("预览失败", *resp);
  auto out = DecodeRender(resp->body);
  if (!out) return Fail("解析预览响应失败：" + out.error().message);
  return out;
}

Result<std::string> Client::ConfigJSON(const CancelToken& ctx) const {
  auto url = cfg_->editorURL("api/config");
  if (!url) return std::unexpected(url.error());
  http::Request req{.method = "GET", .url = *url, .maxBody = kMaxReply};
  authorize(req);
  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("获取配置失败", *resp);
  auto text = FirstValue(resp->body);
  if (!text) return Fail("解析配置响应失败：" + text.error().message);
  return std::string(*text);
}

Result<void> Client::Upload(const CancelToken& ctx, const std::string& localPath,
                            const std::string& target, const std::string& content) const {
  auto url = cfg_->editorURL("api/upload");
  if (!url) return std::unexpected(url.error());
  const std::string path = target.empty() ? "/" + baseName(localPath) : target;
  http::Request req{.method = "POST",
                    .url = *url,
                    .form =
                        std::vector<http::Part>{
                            {.name = "path", .data = path},
                            {.name = "file",
                             .data = content,
                             .filename = baseName(path),
                             .contentType = "application/octet-stream"},
                        },
                    // A success reply is not read; an error needs its excerpt only.
                    .maxBody = kErrExcerpt};
  authorize(req);
  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("上传失败", *resp);
  return {};
}

}  // namespace korvi::editor
