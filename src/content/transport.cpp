// The content service transport: one request under the content base path,
// the reading of the API envelope, and the text result of a payload.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "content/client.h"

namespace korvi::content {
namespace {

// ---- members of a JSON object ----------------------------------------------
// The scanner below runs only over text that the JSON reader has accepted,
// so it needs no error handling of its own; it still never reads past the end.

std::size_t skipWs(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// `i` at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view t, std::size_t i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return std::min(i + 1, t.size());
}

std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    return i;
  }
  while (i < t.size() && std::string_view(",}] \t\n\r").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

struct Member {
  std::string name;
  std::string_view value;  // raw text of the value
};

std::string decodeString(std::string_view raw) {
  if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  auto v = json::Parse(raw);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The members of an object, in document order, duplicates included.
std::vector<Member> membersOf(std::string_view t) {
  std::vector<Member> out;
  std::size_t i = skipWs(t, 0);
  if (i >= t.size() || t[i] != '{') return out;
  ++i;
  for (;;) {
    i = skipWs(t, i);
    if (i >= t.size() || t[i] != '"') break;
    const std::size_t nameEnd = skipString(t, i);
    std::string name = decodeString(t.substr(i, nameEnd - i));
    i = skipWs(t, nameEnd);
    if (i >= t.size() || t[i] != ':') break;
    i = skipWs(t, i + 1);
    const std::size_t valueEnd = skipValue(t, i);
    out.push_back({std::move(name), t.substr(i, valueEnd - i)});
    i = skipWs(t, valueEnd);
    if (i >= t.size() || t[i] != ',') break;
    ++i;
  }
  return out;
}

// Member names match without regard to letter case, as simple case folding
// has it: ASCII letters, and the long s and the Kelvin sign, which fold to
// ASCII letters too. `upper` is the wanted name in upper case.
bool nameMatches(std::string_view name, std::string_view upper) {
  std::size_t i = 0;
  for (const char want : upper) {
    if (i >= name.size()) return false;
    const char c = name[i];
    if (c >= 'a' && c <= 'z' ? c - 'a' + 'A' == want : c == want) {
      ++i;
    } else if (name.substr(i).starts_with("\xC5\xBF") && want == 'S') {  // U+017F
      i += 2;
    } else if (name.substr(i).starts_with("\xE2\x84\xAA") && want == 'K') {  // U+212A
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

std::string kindOf(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// An integer literal (no fraction, no exponent) within the int64 range.
bool readInt64(std::string_view raw, std::int64_t& out) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  const char* end = raw.data() + raw.size();
  auto [p, ec] = std::from_chars(raw.data(), end, out);
  return ec == std::errc() && p == end;
}

// Parses `text` as one JSON value and returns its members (or, for null, none).
Result<std::vector<Member>> objectMembers(std::string_view text, const std::string& what) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::vector<Member>{};
  if (!v->is_object()) return Fail("cannot read " + std::string(v->type_name()) + " as " + what);
  return membersOf(text);
}

}  // namespace

Result<Envelope> readEnvelope(std::string_view body) {
  // Bytes that are not UTF-8 stand for U+FFFD, as a string reader takes them.
  const std::string text = json::ToValidUtf8(body);
  auto members = objectMembers(text, "the reply envelope");
  if (!members) return std::unexpected(members.error());
  Envelope env;
  for (const Member& m : *members) {
    if (nameMatches(m.name, "CODE")) {
      if (m.value == "null") continue;
      if (!readInt64(m.value, env.code)) {
        return Fail("cannot read " + kindOf(m.value) + " as a 64-bit integer for member code");
      }
    } else if (nameMatches(m.name, "MESSAGE")) {
      if (m.value == "null") continue;
      if (m.value.empty() || m.value[0] != '"') {
        return Fail("cannot read " + kindOf(m.value) + " as a string for member message");
      }
      env.message = decodeString(m.value);
    } else if (nameMatches(m.name, "DATA")) {
      env.data.assign(m.value);
    }
  }
  return env;
}

Result<std::string> readTagID(std::string_view data) {
  auto members = objectMembers(data, "a tag");
  if (!members) return std::unexpected(members.error());
  std::string id;
  for (const Member& m : *members) {
    if (!nameMatches(m.name, "ID") || m.value == "null") continue;
    if (m.value.empty() || m.value[0] != '"') {
      return Fail("cannot read " + kindOf(m.value) + " as a string for member id");
    }
    id = decodeString(m.value);
  }
  return id;
}

Result<mcp::ToolResult> jsonResult(std::string_view data) {
  auto v = json::ParseDoubles(data.empty() ? std::string_view("null") : data);
  if (!v) return std::unexpected(v.error());
  return mcp::Text(json::Write(*v, 2));
}

Result<std::string> contentClient::doRequest(const CancelToken& ctx, const std::string& method,
                                             const std::string& path, const Query& query,
                                             const std::optional<json::Ordered>& body) const {
  const std::string server = cfg_->Get().ServerURL;
  if (TrimSpace(server).empty()) return Fail("未配置业务服务器地址（serverUrl / -server）");

  http::Request req;
  req.method = method;
  req.url = server;
  while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
  req.url += basePath_;
  req.url += path;
  char sep = '?';
  for (const auto& [name, value] : query) {  // a std::map: sorted by name
    req.url += sep;
    req.url += http::QueryEscape(name);
    req.url += '=';
    req.url += http::QueryEscape(value);
    sep = '&';
  }
  if (body) {
    req.body = json::Write(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (std::string token = cfg_->Token(); !token.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + token});
  }
  req.maxBody = kMaxReply;

  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  const std::string status = std::to_string(resp->status);

  auto env = readEnvelope(resp->body);
  if (!env) {
    return Fail("业务响应解析失败（HTTP " + status + "）: " + std::string(TrimSpace(resp->body)));
  }
  if (resp->status != 200) return Fail("请求失败（HTTP " + status + "）：" + env->message);
  if (env->code != 0) {
    return Fail("业务错误 " + std::to_string(env->code) + "：" + env->message);
  }
  return std::move(env->data);
}

}  // namespace korvi::content
