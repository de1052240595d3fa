// The router and the reading of a request's target, fields and multipart
// parts.
#include "router.h"

#include <algorithm>
#include <cctype>

namespace korvi::dev {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (a malformed escape stays as it is); with `plus`, '+' is a space.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A '%' needs two hex digits after it. For example, "a%2Fb" becomes "a/b", while "%zz" and a
    // trailing "100%" stay unchanged.
    if (c == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      // '+' means a space only in form fields; Decode passes false for the path.
      out += plus && c == '+' ? ' ' : c;
    }
  }
  return out;
}

void ReadFields(std::string_view s, std::multimap<std::string, std::string>& out) {
  while (!s.empty()) {
    // The last field has no '&', so npos is clamped to the end.
    const std::size_t amp = std::min(s.find('&'), s.size());
    std::string_view field = s.substr(0, amp);
    s.remove_prefix(std::min(amp + 1, s.size()));
    // Empty fields, as in "a=1&&b=2", are skipped. A field without '=' is stored with an empty
    // value.
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace(Unescape(field, true), "");
    } else {
      out.emplace(Unescape(field.substr(0, eq), true), Unescape(field.substr(eq + 1), true));
    }
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the parameter `name` in a header value such as
// `form-data; name="file"; filename="a.txt"` (quoted or not).
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  const std::string low = Lower(value);
  std::size_t at = 0;
  while ((at = low.find(name, at)) != std::string::npos) {
    // The name must begin at the start or after ';', space or tab, and must be followed directly
    // by '='. So searching for "name" does not match inside "filename".
    const bool starts = at == 0 || low[at - 1] == ';' || low[at - 1] == ' ' || low[at - 1] == '\t';
    const std::size_t eq = at + name.size();
    if (!starts || eq >= low.size() || low[eq] != '=') {
      at = eq;
      continue;
    }
    // The value is cut from the original `value`, not from `low`, so its case is kept.
    std::string_view rest = value.substr(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      // A quoted value ends at the next quote with no escape handling. An unterminated quote
      // yields nothing.
      const std::size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(rest.substr(1, end - 1));
    }
    return std::string(rest.substr(0, std::min(rest.find(';'), rest.size())));
  }
  return std::nullopt;
}

// The parts of a multipart/form-data body with the given boundary.
bool ReadParts(std::string_view body, const std::string& boundary,
               std::multimap<std::string, FormPart>& out, std::string& why) {
  // Each part follows "--boundary\r\n". Its head ends at a blank line, and its content ends just
  // before "\r\n--boundary". A "--" right after a boundary closes the body.
  const std::string dash = "--" + boundary;
  std::size_t at = body.find(dash);
  if (at == std::string_view::npos) return why = "multipart body without its boundary", false;
  const std::string next = "\r\n" + dash;
  for (;;) {
    at += dash.size();
    if (body.substr(at, 2) == "--") return true;  // the closing boundary
    if (body.substr(at, 2) != "\r\n") return why = "malformed multipart boundary", false;
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return why = "multipart part without its head", false;
    std::string_view head = body.substr(at, head_end - at);
    const std::size_t end = body.find(next, head_end + 4);
    if (end == std::string_view::npos) return why = "multipart part without its end", false;
    std::optional<std::string> name, filename;
    while (!head.empty()) {
      const std::size_t eol = std::min(head.find("\r\n"), head.size());
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(std::min(eol + 2, head.size()));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Only Content-Disposition is read; a later such header overrides an earlier one.
      if (Lower(line.substr(0, colon)) != "content-disposition") continue;
      name = HeaderParam(line.substr(colon + 1), "name");
      filename = HeaderParam(line.substr(colon + 1), "filename");
    }
    // Parts without a name are dropped; the filename is empty when it is absent.
    if (name) {
      out.emplace(*name, FormPart{filename.value_or(""),
                                  std::string(body.substr(head_end + 4, end - head_end - 4))});
    }
    // The + 2 skips the "\r\n", so `at` lands on the next "--boundary".
    at = end + 2;
  }
}

// The expression's literal start: up to its first special character.
std::string LiteralPrefix(const std::string& pattern) {
  // For example, "/users/(\d+)" gives "/users/", and "/ab?c" gives "/a" because '?' makes the 'b'
  // optional. Find uses this prefix as a cheap check before regex_match.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      // A quantifier also takes back the character before it.
      if ((c == '?' || c == '*' || c == '{') && !out.empty()) out.pop_back();
      break;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  // An empty value and an absent name both yield an empty string.
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

bool Request::IsMultipart() const {
  return Lower(Value("Content-Type")).starts_with("multipart/form-data");
}

// The pointer is valid only while `parts` is unchanged.
const FormPart* Request::Part(std::string_view name) const {
  auto it = parts.find(std::string(name));
  return it == parts.end() ? nullptr : &it->second;
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // Names are compared case-insensitively. The first match keeps its own spelling and only its
    // value is replaced.
    if (Lower(k) == Lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::SetBody(std::string content, std::string type) {
  body = std::move(content);
  SetHeader("Content-Type", std::move(type));
}

void Router::Add(std::string method, const std::string& pattern, Route r) {
  // std::regex throws on an invalid pattern. Routes are tried in the order they were added.
  routes_.push_back(
      Entry{std::move(method), LiteralPrefix(pattern), std::regex(pattern), std::move(r)});
}

const Route* Router::Find(Request& req) const {
  std::smatch m;
  for (const Entry& e : routes_) {
    // An empty method matches any method. The first route whose prefix and whole-path regex match
    // wins, and its captures are stored in req.matches.
    if (!e.method.empty() && e.method != req.method) continue;
    if (!req.path.starts_with(e.prefix)) continue;
    if (!std::regex_match(req.path, m, e.re)) continue;
    req.matches.assign(m.begin(), m.end());
    return &e.route;
  }
  return nullptr;
}

bool Decode(Request& req, std::string& why) {
  std::string_view target = req.target;
  const std::size_t q = target.find('?');
  // The path is decoded before it is checked for a leading '/'. Query fields and a urlencoded body
  // both go into the same params multimap.
  req.path = Unescape(target.substr(0, q), false);
  if (!req.path.starts_with("/")) return why = "the request target is no path", false;
  if (q != std::string_view::npos) ReadFields(target.substr(q + 1), req.params);
  const std::string type = Lower(req.Value("Content-Type"));
  if (type.starts_with("application/x-www-form-urlencoded")) {
    ReadFields(req.body, req.params);
  } else if (type.starts_with("multipart/form-data")) {
    // The boundary is read from the original header value, since its case must match the body
    // exactly.
    auto boundary = HeaderParam(req.Value("Content-Type"), "boundary");
    if (!boundary || boundary->empty()) return why = "multipart body without a boundary", false;
    return ReadParts(req.body, *boundary, req.parts, why);
  }
  return true;
}

}  // namespace korvi::dev
