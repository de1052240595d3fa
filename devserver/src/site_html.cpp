// The site's own HTML: escaping, the login form, error pages, the warnings
// bar, the live-reload script, the file index, content types and HTTP dates.
#include "site_html.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/time.h"
#include "render/text.h"

namespace korvi::dev {
namespace {

constexpr std::string_view kStyle =
    "body{font:15px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:46rem;padding:0 1rem}"
    "pre{background:#f6f6f6;padding:.8rem;white-space:pre-wrap;overflow-wrap:anywhere}"
    "table{border-collapse:collapse}td,th{padding:.2rem .8rem;text-align:left}"
    "td.n{text-align:right}label{display:block;margin:.6rem 0}"
    ".problem{color:#a00}";

// Position just after the opening <body ...> tag, or npos.
size_t AfterBodyTag(const std::string& html) {
  // Tries each '<' in turn and stops once fewer than five characters remain from it, since "<body"
  // needs five. The letters are compared lowercased, so "<BODY" matches as well.
  for (size_t at = 0; (at = html.find('<', at)) != std::string::npos; ++at) {
    if (html.size() - at < 5) break;
    bool body = true;
    for (size_t i = 0; i < 4; ++i) {
      if (std::tolower(static_cast<unsigned char>(html[at + 1 + i])) != "body"[i]) body = false;
    }
    // At the very end of the text, a bare "<body" counts as followed by '>'. Otherwise the next
    // character must be '>' or whitespace, so "<bodyx>" is skipped while "<body class=x>" matches.
    // The result is just past the first '>' from the '<': "<body>" at 10 gives 16.
    char next = at + 5 < html.size() ? html[at + 5] : '>';
    if (!body || !(next == '>' || std::isspace(static_cast<unsigned char>(next)))) continue;
    size_t end = html.find('>', at);
    return end == std::string::npos ? std::string::npos : end + 1;
  }
  return std::string::npos;
}

// Position of the last </body>, or npos.
size_t BodyCloseTag(const std::string& html) {
  // Lowercases a copy so that "</BODY>" is found too. The copy has the same length as html, so its
  // index is valid in html.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.rfind("</body");
}

// JSON for a <script>: no "</" can end the element early.
std::string ScriptJson(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";  // '<' only occurs inside strings
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // The input size is only a floor, since escaping can only lengthen the text.
  out.reserve(text.size());
  AppendHtmlEscaped(out, text, "&quot;");
  return out;
}

std::string UrlPathEscape(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multibyte UTF-8 character is escaped one byte at a time. With
  // keep_slash, "a b/c" becomes "a%20b/c".
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += ch;
    } else {
      // Writes the high nibble, then the low nibble: a space (0x20) becomes "%20".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SimplePage(std::string_view title, std::string_view body_html) {
  // The title is escaped once and used twice, in <title> and in <h1>.
  std::string t = HtmlEscape(title);
  std::string out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
                    "</title><style>" + std::string(kStyle) + "</style></head>\n<body>\n<h1>" + t +
                    "</h1>\n";
  // body_html goes in as given, so callers must escape it first.
  out += body_html;
  out += "\n</body></html>\n";
  return out;
}

std::string LoginPage(std::string_view next, std::string_view problem) {
  std::string body;
  if (!problem.empty()) body += "<p class=\"problem\">" + HtmlEscape(problem) + "</p>\n";
  // `next` travels in a hidden field so the POST to /site/_login carries it back. It is escaped
  // because it sits inside a quoted attribute.
  body +=
      "<form method=\"post\" action=\"/site/_login\">\n"
      "<input type=\"hidden\" name=\"next\" value=\"" +
      HtmlEscape(next) +
      "\">\n"
      "<label>Account (tenant:user) <input name=\"username\" autocomplete=\"username\" "
      "required autofocus></label>\n"
      "<label>Password <input type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required></label>\n"
      "<button type=\"submit\">Sign in</button>\n</form>";
  return SimplePage("Sign in to the site preview", body);
}

std::string ErrorPage(int status, std::string_view title, std::string_view detail) {
  std::string body = "<p>HTTP " + std::to_string(status) + "</p>\n";
  // The status line is always shown; the <pre> only when detail is non-empty.
  if (!detail.empty()) body += "<pre>" + HtmlEscape(detail) + "</pre>";
  return SimplePage(title, body);
}

std::string FilesPage(std::string_view tenant, std::string_view base,
                      const std::vector<StoredFile>& files) {
  std::string body = "<table>\n<tr><th>file</th><th>bytes</th><th>pushed (UTC)</th></tr>\n";
  for (const StoredFile& f : files) {
    // Each field is zero-padded, so the pushed column has a fixed width in UTC.
    const platform::LocalTime t = platform::ToUtc(f.updatedAt);
    char when[48];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    // The first character of f.path is dropped before escaping. With base "/site/demo/" and path
    // "/a b.css", the link is "/site/demo/a%20b.css".
    std::string href = std::string(base) + UrlPathEscape(f.path.substr(1));
    body += "<tr><td><a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(f.path) +
            "</a></td><td class=\"n\">" + std::to_string(f.size) + "</td><td>" + when +
            "</td></tr>\n";
  }
  body += "</table>";
  // An empty list still shows the header row, followed by a hint.
  if (files.empty()) body += "\n<p>Nothing pushed yet: publish templates with push_file.</p>";
  return SimplePage("Files of " + std::string(tenant), body);
}

void InsertWarnings(std::string& html, const std::vector<std::string>& warnings) {
  // With no warnings, the page is left untouched.
  if (warnings.empty()) return;
  std::string items;
  for (const std::string& w : warnings) items += "<li>" + HtmlEscape(w) + "</li>";
  // "all:initial" resets any styles the page would pass down, so the bar looks the same on every
  // template.
  std::string bar =
      "<div id=\"korvi-warnings\" style=\"all:initial;display:block;background:#fff3cd;"
      "color:#5c4400;border-bottom:1px solid #e0c060;padding:4px 10px;font:12px/1.4 "
      "monospace\"><b>Renderer warnings</b> (hide with ?warnings=0)<ul style=\"margin:2px 0;"
      "padding-left:18px\">" +
      items + "</ul></div>";
  size_t at = AfterBodyTag(html);
  // Without a <body> tag, the bar goes at the very start of the text.
  html.insert(at == std::string::npos ? 0 : at, bar);
}

void InsertLiveScript(std::string& html, std::string_view base, uint64_t since,
                      const std::vector<std::string>& watch) {
  // watched() gathers the fixed paths, every same-origin resource under base that the page loaded,
  // and the page itself. It slices from base.length-1 so the leading slash stays
  // ("/site/demo/a.css" gives "/a.css"), and adds the ".tpl" form and, for a directory,
  // "index.tpl". The stream is closed before reloading, so one event reloads the page once.
  std::string script =
      "<script data-korvi-live>(()=>{const base=" + ScriptJson(std::string(base)) +
      ",fixed=" + ScriptJson(watch) +
      ";const watched=()=>{const w=new Set(fixed);"
      "for(const e of performance.getEntriesByType('resource').concat([{name:location.href}])){"
      "let u;try{u=new URL(e.name)}catch{continue}"
      "if(u.origin!==location.origin||!u.pathname.startsWith(base))continue;"
      "let p;try{p=decodeURIComponent(u.pathname.slice(base.length-1))}catch{continue}"
      "w.add(p);w.add(p+'.tpl');if(p.endsWith('/'))w.add(p+'index.tpl')}return w};"
      "const es=new EventSource(base+'_events?since=" +
      std::to_string(since) +
      "');es.onmessage=m=>{const w=watched();"
      "if(JSON.parse(m.data).paths.some(p=>w.has(p))){es.close();location.reload()}}})();"
      "</script>";
  size_t at = BodyCloseTag(html);
  // Without </body>, the script is appended at the end.
  html.insert(at == std::string::npos ? html.size() : at, script);
}

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"avif", "image/avif"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "application/xml"},
  };
  // An extension counts only after the last slash. "dir.v1/readme" has a dot, but none in the file
  // name, so it gets application/octet-stream.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Lowercased so "PHOTO.JPG" maps to image/jpeg. "file." gives an empty extension, which has no
  // entry.
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

namespace {

// HttpDate indexes these tables directly, with t.weekday and t.month - 1.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `n` decimal digits at `at` of `text`; -1 when any is not a digit.
int Digits(std::string_view text, size_t at, size_t n) {
  // A field running past the end gives -1 before any character is read.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    // For "0849" with n = 4, the value builds as 0, 8, 84, 849.
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The index of `text`'s three letters at `at` in `names` (any case); -1.
int NameAt(std::string_view text, size_t at, const char* const* names, int count) {
  if (at + 3 > text.size()) return -1;
  for (int i = 0; i < count; ++i) {
    bool same = true;
    // All three letters are compared case-folded, so "nov", "Nov" and "NOV" all give index 10.
    for (size_t k = 0; k < 3; ++k) {
      if (std::tolower(static_cast<unsigned char>(text[at + k])) !=
          std::tolower(static_cast<unsigned char>(names[i][k]))) {
        same = false;
      }
    }
    if (same) return i;
  }
  return -1;
}

}  // namespace

std::string HttpDate(int64_t unix_seconds) {
  const platform::LocalTime t = platform::ToUtc(unix_seconds);
  char buf[64];
  // Every field has a fixed width, which gives the 29-character form that ParseHttpDate requires.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.weekday], t.day,
                kMonths[t.month - 1], t.year, t.hour, t.minute, t.second);
  return buf;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": the fixed form every HTTP/1.1 sender
// uses (names in any case).
int64_t ParseHttpDate(const std::string& text) {
  std::string_view s(text);
  // Checks the length and each separator at its fixed offset before reading any field. The day
  // name only has to be one of the seven; it is not compared with the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT" || NameAt(s, 0, kDays, 7) < 0) {
    return -1;
  }
  platform::LocalTime t;
  t.day = Digits(s, 5, 2);
  // Adding one makes "Jan" month 1.
  t.month = NameAt(s, 8, kMonths, 12) + 1;
  t.year = Digits(s, 12, 4);
  t.hour = Digits(s, 17, 2);
  t.minute = Digits(s, 20, 2);
  t.second = Digits(s, 23, 2);
  if (t.year < 0) return -1;
  // A time that FromUtc rejects also comes back as -1.
  return platform::FromUtc(t).value_or(-1);
}

}  // namespace korvi::dev
