// Completion of whole documents: a rendered page that starts with a doctype
// or an <html> element gets the <html>, <head> and <body> elements it lacks,
// placed where an HTML parser would imply them. One linear pass over the
// output, whatever its shape.
#include "render/document.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace korvi::dev::tpl {
namespace {

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

bool NameEnd(std::string_view s, size_t at) {
  return at >= s.size() || s[at] == '>' || s[at] == '/' ||
         std::isspace(static_cast<unsigned char>(s[at]));
}

struct Tag {
  size_t begin = 0, end = 0;  // the markup's span
  std::string name;           // lower case; "!" for a comment or doctype
  bool closing = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Leading white space and comments from `at`.
  size_t SkipBlank(size_t at) const {
    while (at < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[at]))) {
        ++at;
      } else if (s_.substr(at, 4) == "<!--") {
        size_t e = s_.find("-->", at + 4);
        at = e == std::string_view::npos ? s_.size() : e + 3;
      } else {
        break;
      }
    }
    return at;
  }

  // The next tag at or after `at`; false at the end.
  bool Next(size_t at, Tag& t) const {
    while (true) {
      at = s_.find('<', at);
      if (at == std::string_view::npos || at + 1 >= s_.size()) return false;
      t = Tag{};
      t.begin = at;
      if (s_.substr(at, 4) == "<!--") {
        size_t e = s_.find("-->", at + 4);
        t.end = e == std::string_view::npos ? s_.size() : e + 3;
        t.name = "!";
        return true;
      }
      size_t i = at + 1;
      if (s_[i] == '!' || s_[i] == '?') {
        size_t e = s_.find('>', i);
        t.end = e == std::string_view::npos ? s_.size() : e + 1;
        t.name = "!";
        return true;
      }
      t.closing = s_[i] == '/';
      if (t.closing) ++i;
      if (i >= s_.size() || !std::isalpha(static_cast<unsigned char>(s_[i]))) {
        at = i;
        continue;
      }
      size_t b = i;
      while (i < s_.size() && !NameEnd(s_, i)) ++i;
      t.name.assign(s_.substr(b, i - b));
      for (char& c : t.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      char quote = 0;
      while (i < s_.size() && (quote || s_[i] != '>')) {
        if (quote && s_[i] == quote) {
          quote = 0;
        } else if (!quote && (s_[i] == '"' || s_[i] == '\'')) {
          quote = s_[i];
        }
        ++i;
      }
      t.end = std::min(i + 1, s_.size());
      return true;
    }
  }

  // After the element whose start tag is `t`: past the end tag of an element
  // with raw content (script, style, title, textarea, ...), else past `t`.
  size_t Skip(const Tag& t) const {
    static const char* const kRaw[] = {"script", "style",    "title",   "textarea",
                                       "xmp",    "noscript", "template"};
    if (t.closing || std::find(std::begin(kRaw), std::end(kRaw), t.name) == std::end(kRaw)) {
      return t.end;
    }
    std::string closer = "</" + t.name;
    for (size_t at = s_.find("</", t.end); at != std::string_view::npos;
         at = s_.find("</", at + 2)) {
      if (StartsWithNoCase(s_, at, closer) && NameEnd(s_, at + closer.size())) {
        size_t e = s_.find('>', at);
        return e == std::string_view::npos ? s_.size() : e + 1;
      }
    }
    return s_.size();
  }

 private:
  std::string_view s_;
};

bool HeadContent(const std::string& name) {
  static const char* const kNames[] = {"base",   "link",     "meta",     "title",    "style",
                                       "script", "noscript", "template", "basefont", "bgsound"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

std::string CompleteDocument(std::string html) {
  std::string_view s = html;
  Scanner scan(s);
  size_t at = scan.SkipBlank(0);
  bool doctype = StartsWithNoCase(s, at, "<!doctype");
  if (doctype) {
    size_t e = s.find('>', at);
    at = scan.SkipBlank(e == std::string_view::npos ? s.size() : e + 1);
  }
  bool html_tag = StartsWithNoCase(s, at, "<html") && NameEnd(s, at + 5);
  if (!doctype && !html_tag) return html;

  // Where the document's own html, head and body tags are, if anywhere.
  size_t html_open_end = std::string::npos, html_close = std::string::npos;
  size_t head_open = std::string::npos, head_close_end = std::string::npos;
  size_t body_open = std::string::npos, body_close = std::string::npos;
  Tag t;
  for (size_t pos = at; scan.Next(pos, t); pos = scan.Skip(t)) {
    auto first = [&](size_t& slot, size_t value) {
      if (slot == std::string::npos) slot = value;
    };
    if (t.name == "html") t.closing ? first(html_close, t.begin) : first(html_open_end, t.end);
    if (t.name == "head") t.closing ? first(head_close_end, t.end) : first(head_open, t.begin);
    if (t.name == "body") t.closing ? first(body_close, t.begin) : first(body_open, t.begin);
  }
  std::multimap<size_t, std::string> inserts;  // position -> text, applied in order
  size_t head_at = html_open_end != std::string::npos ? html_open_end : at;
  if (html_open_end == std::string::npos) inserts.emplace(at, "<html>");
  size_t after_head;
  if (head_open == std::string::npos) {
    // The head holds the leading metadata elements.
    size_t end = head_at;
    for (size_t pos = scan.SkipBlank(head_at); pos < s.size(); pos = scan.SkipBlank(end)) {
      if (!scan.Next(pos, t) || t.begin != pos || t.closing || !HeadContent(t.name)) break;
      if (body_open != std::string::npos && t.begin >= body_open) break;
      end = scan.Skip(t);
    }
    inserts.emplace(head_at, "<head>");
    inserts.emplace(end, "</head>");
    after_head = end;
  } else {
    after_head = head_close_end != std::string::npos ? head_close_end : head_open;
  }
  if (body_open == std::string::npos) {
    size_t body_at = scan.SkipBlank(after_head);
    size_t end = html_close != std::string::npos && html_close >= body_at ? html_close : s.size();
    inserts.emplace(std::min(body_at, end), "<body>");
    inserts.emplace(end, "</body>");
  }
  if (html_open_end == std::string::npos) inserts.emplace(s.size(), "</html>");
  if (inserts.empty()) return html;
  std::string out;
  out.reserve(s.size() + 64);
  size_t copied = 0;
  for (const auto& [pos, text] : inserts) {
    out.append(s.substr(copied, pos - copied));
    out += text;
    copied = pos;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace korvi::dev::tpl
