// Template lexing: splits a source into text, {{ }} tags and the start and
// end tags of the elements the renderer handles itself. Inside <script> and
// <style> only {{ }} tags and the closing tag are recognised; inside the
// markup of any other start tag the {{ }} tags are marked as attribute
// content.
#include "render/lex.h"

#include <algorithm>
#include <cctype>

#include "render/elements.h"
#include "render/text.h"

namespace korvi::dev::tpl {
namespace {

int CountLines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Finds the "}}" that closes a tag opened at `from`, skipping quoted text.
size_t FindClose(std::string_view src, size_t from) {
  char quote = 0;
  for (size_t i = from; i + 1 < src.size(); ++i) {
    char c = src[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '}' && src[i + 1] == '}') {
      return i;
    }
  }
  return quote ? src.find("}}", from) : std::string_view::npos;
}

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
         c == '.';
}

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

class Lexer {
 public:
  Lexer(std::string_view src, Errors& errors) : src_(src), errors_(errors) {}

  std::vector<Piece> Run() {
    while (pos_ < src_.size()) {
      if (!closer_.empty()) {
        RawText();
        continue;
      }
      size_t at = src_.find_first_of("{<", pos_);
      if (at == std::string_view::npos) {
        Text(src_.size());
        break;
      }
      Text(at);
      if (src_.substr(at, 2) == "{{") {
        pos_ = Tag(at, false);
      } else if (src_.substr(at, 2) == "{%") {
        errors_.Add(line_, "unknown template syntax \"{%\": template tags are written {{ }}");
        Text(at + 2);
      } else if (src_[at] == '<' && !noMoreTags_ && Markup(at)) {
        // consumed
      } else {
        Text(at + 1);
      }
    }
    return std::move(out_);
  }

 private:
  // Emits the source from pos_ up to `end` as text.
  void Text(size_t end) {
    if (end <= pos_) return;
    std::string_view t = src_.substr(pos_, end - pos_);
    if (!out_.empty() && out_.back().kind == Piece::Kind::kText && !out_.back().inAttribute) {
      out_.back().text.append(t);
    } else {
      Piece p;
      p.text = std::string(t);
      p.line = line_;
      out_.push_back(std::move(p));
    }
    line_ += CountLines(t);
    pos_ = end;
  }

  // A {{ }} tag starting at `open`; returns the position after it.
  size_t Tag(size_t open, bool in_attribute) {
    size_t body = open + 2;
    size_t close, next;
    if (src_.substr(body, 1) == "!") {
      close = src_.find("}}", body);
      next = close + 2;
    } else if (src_.substr(body, 2) == "/*") {
      close = src_.find("*/}}", body + 2);
      next = close + 4;
    } else {
      close = FindClose(src_, body);
      next = close + 2;
    }
    if (close == std::string_view::npos) {
      errors_.Add(line_, "unclosed tag \"{{\"");
      pos_ = open;
      Text(src_.size());
      return src_.size();
    }
    std::string_view inner = src_.substr(body, close - body);
    if (!inner.starts_with("!") && !inner.starts_with("/*")) {
      Piece p;
      p.kind = Piece::Kind::kTag;
      p.text = std::string(TrimView(inner));
      p.line = line_;
      p.inRawText = !closer_.empty();
      p.inAttribute = in_attribute;
      out_.push_back(std::move(p));
    }
    line_ += CountLines(src_.substr(open, next - open));
    return next;
  }

  // Inside <script> or <style>: text and {{ }} tags up to the closing tag.
  void RawText() {
    if (closerAt_ < pos_) {  // found once per element, not once per tag inside it
      closerAt_ = pos_;
      while (true) {
        closerAt_ = src_.find("</", closerAt_);
        if (closerAt_ == std::string_view::npos ||
            LowerAscii(src_.substr(closerAt_, closer_.size())) == closer_) {
          break;
        }
        closerAt_ += 2;
      }
    }
    size_t end = closerAt_;
    size_t tag = src_.substr(0, end).find("{{", pos_);
    if (tag != std::string_view::npos && (end == std::string_view::npos || tag < end)) {
      Text(tag);
      pos_ = Tag(tag, false);
      return;
    }
    closer_.clear();
    closerAt_ = 0;
    Text(end == std::string_view::npos ? src_.size() : end);
  }

  // Skips a {{ }} tag inside markup; npos when it is not closed.
  size_t SkipTag(size_t open) const {
    size_t close = FindClose(src_, open + 2);
    return close == std::string_view::npos ? close : close + 2;
  }

  // A start or end tag at `at`. False leaves the "<" to be written as text.
  bool Markup(size_t at) {
    size_t i = at + 1;
    bool end_tag = i < src_.size() && src_[i] == '/';
    if (end_tag) ++i;
    if (i >= src_.size() || !std::isalpha(static_cast<unsigned char>(src_[i]))) return false;
    size_t name_at = i;
    while (i < src_.size() && NameChar(src_[i])) ++i;
    std::string written(src_.substr(name_at, i - name_at));
    std::string name = LowerAscii(written);
    Piece p;
    p.name = name;
    p.written = written;
    p.line = line_;
    bool bare = false;  // {{ }} between the attributes
    int line = line_;
    while (true) {
      while (i < src_.size() && Space(src_[i])) line += src_[i++] == '\n';
      if (i >= src_.size()) return NoMoreTags();
      if (src_[i] == '>') break;
      if (src_.substr(i, 2) == "/>") {
        p.selfClosing = true;
        ++i;
        break;
      }
      if (src_.substr(i, 2) == "{{") {
        size_t next = SkipTag(i);
        if (next == std::string_view::npos) return NoMoreTags();
        line += CountLines(src_.substr(i, next - i));
        i = next;
        bare = true;
        continue;
      }
      HtmlAttr a;
      a.line = line;
      size_t b = i;
      while (i < src_.size() && !Space(src_[i]) && src_[i] != '=' && src_[i] != '>' &&
             src_.substr(i, 2) != "/>" && src_.substr(i, 2) != "{{") {
        ++i;
      }
      if (i == b) ++i;  // a lone "=" or "/"
      a.name = std::string(src_.substr(b, i - b));
      size_t j = i;
      while (j < src_.size() && Space(src_[j])) ++j;
      if (j < src_.size() && src_[j] == '=') {
        line += CountLines(src_.substr(i, j - i));
        i = j + 1;
        while (i < src_.size() && Space(src_[i])) line += src_[i++] == '\n';
        if (i >= src_.size()) return NoMoreTags();
        a.hasValue = true;
        a.line = line;
        char q = src_[i] == '"' || src_[i] == '\'' ? src_[i] : 0;
        size_t v = q ? i + 1 : i;
        size_t k = v;
        while (k < src_.size()) {
          if (src_.substr(k, 2) == "{{") {
            k = SkipTag(k);
            if (k == std::string_view::npos) return NoMoreTags();
            continue;
          }
          if (q ? src_[k] == q : (Space(src_[k]) || src_[k] == '>')) break;
          ++k;
        }
        if (k >= src_.size()) return NoMoreTags();
        a.quote = q;
        a.value = std::string(src_.substr(v, k - v));
        line += CountLines(a.value);
        i = q ? k + 1 : k;
      }
      if (!a.name.empty() && a.name != "/") p.attrs.push_back(std::move(a));
    }
    size_t end = i + 1;  // after ">"
    bool custom = FindElement(name) != nullptr || IsTagForm(name);
    if (end_tag) {
      if (!custom) return false;
      p.kind = Piece::Kind::kClose;
      p.text = std::string(src_.substr(at, end - at));
      out_.push_back(std::move(p));
      line_ = line;
      pos_ = end;
      return true;
    }
    if (custom || (IsFormattingElement(name) && !bare)) {
      p.kind = Piece::Kind::kOpen;
      p.text = std::string(src_.substr(at, end - at));
      out_.push_back(std::move(p));
      line_ = line;
      pos_ = end;
      return true;
    }
    // Any other start tag is written as it stands; its {{ }} tags are
    // attribute content.
    while (pos_ < end) {
      size_t open = src_.substr(0, end).find("{{", pos_);
      if (open == std::string_view::npos) {
        Piece t;
        t.text = std::string(src_.substr(pos_, end - pos_));
        t.line = line_;
        t.inAttribute = true;
        line_ += CountLines(t.text);
        out_.push_back(std::move(t));
        pos_ = end;
        break;
      }
      Piece t;
      t.text = std::string(src_.substr(pos_, open - pos_));
      t.line = line_;
      t.inAttribute = true;
      line_ += CountLines(t.text);
      out_.push_back(std::move(t));
      pos_ = Tag(open, true);
    }
    if ((name == "script" || name == "style") && !p.selfClosing) closer_ = "</" + name;
    return true;
  }

  // A start tag that runs to the end of the source: it and every later "<"
  // are text (scanning again from each would take quadratic time).
  bool NoMoreTags() {
    noMoreTags_ = true;
    return false;
  }

  std::string_view src_;
  Errors& errors_;
  size_t pos_ = 0;
  int line_ = 1;
  std::string closer_;   // "</script" or "</style" while inside one
  size_t closerAt_ = 0;  // where it ends (npos: never), valid while >= pos_
  bool noMoreTags_ = false;
  std::vector<Piece> out_;
};

}  // namespace

bool IsFormattingElement(std::string_view n) {
  static const char* const kNames[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                       "nobr", "s", "small", "strike", "strong", "tt",   "u"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

bool IsTagForm(std::string_view n) {
  return n == "include" || n == "extend" || n == "block" || n == "parent";
}

std::vector<Piece> Lex(std::string_view src, Errors& errors) { return Lexer(src, errors).Run(); }

}  // namespace korvi::dev::tpl
