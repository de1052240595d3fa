// The site's own HTML: escaping, the login form, error pages, the warnings
// bar, the live-reload script, the file index, content types and HTTP dates.
#include "site_html.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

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
  for (size_t at = 0; (at = html.find('<', at)) != std::string::npos; ++at) {
    if (html.size() - at < 5) break;
    bool body = true;
    for (size_t i = 0; i < 4; ++i) {
      if (std::tolower(static_cast<unsigned char>(html[at + 1 + i])) != "body"[i]) body = false;
    }
    char next = at + 5 < html.size() ? html[at + 5] : '>';
    if (!body || !(next == '>' || std::isspace(static_cast<unsigned char>(next)))) continue;
    size_t end = html.find('>', at);
    return end == std::string::npos ? std::string::npos : end + 1;
  }
  return std::string::npos;
}

// Position of the last </body>, or npos.
size_t BodyCloseTag(const std::string& html) {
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
  out.reserve(text.size());
  AppendHtmlEscaped(out, text, "&quot;");
  return out;
}

std::string UrlPathEscape(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SimplePage(std::string_view title, std::string_view body_html) {
  std::string t = HtmlEscape(title);
  std::string out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
                    "</title><style>" + std::string(kStyle) + "</style></head>\n<body>\n<h1>" + t +
                    "</h1>\n";
  out += body_html;
  out += "\n</body></html>\n";
  return out;
}

std::string LoginPage(std::string_view next, std::string_view problem) {
  std::string body;
  if (!problem.empty()) body += "<p class=\"problem\">" + HtmlEscape(problem) + "</p>\n";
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
  if (!detail.empty()) body += "<pre>" + HtmlEscape(detail) + "</pre>";
  return SimplePage(title, body);
}

std::string FilesPage(std::string_view tenant, std::string_view base,
                      const std::vector<StoredFile>& files) {
  std::string body = "<table>\n<tr><th>file</th><th>bytes</th><th>pushed (UTC)</th></tr>\n";
  for (const StoredFile& f : files) {
    std::time_t t = static_cast<std::time_t>(f.updated_at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string href = std::string(base) + UrlPathEscape(f.path.substr(1));
    body += "<tr><td><a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(f.path) +
            "</a></td><td class=\"n\">" + std::to_string(f.size) + "</td><td>" + when +
            "</td></tr>\n";
  }
  body += "</table>";
  if (files.empty()) body += "\n<p>Nothing pushed yet: publish templates with push_file.</p>";
  return SimplePage("Files of " + std::string(tenant), body);
}

void InsertWarnings(std::string& html, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  std::string items;
  for (const std::string& w : warnings) items += "<li>" + HtmlEscape(w) + "</li>";
  std::string bar =
      "<div id=\"korvi-warnings\" style=\"all:initial;display:block;background:#fff3cd;"
      "color:#5c4400;border-bottom:1px solid #e0c060;padding:4px 10px;font:12px/1.4 "
      "monospace\"><b>Renderer warnings</b> (hide with ?warnings=0)<ul style=\"margin:2px 0;"
      "padding-left:18px\">" +
      items + "</ul></div>";
  size_t at = AfterBodyTag(html);
  html.insert(at == std::string::npos ? 0 : at, bar);
}

void InsertLiveScript(std::string& html, std::string_view base, uint64_t since,
                      const std::vector<std::string>& watch) {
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
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

int64_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace korvi::dev
