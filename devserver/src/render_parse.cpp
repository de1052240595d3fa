// Template parsing: splits the source into text and {{ }} tags, then builds
// the block structure. Unclosed tags, stray closers and unsupported
// constructs become messages; the parse always goes on.
#include <algorithm>
#include <cctype>

#include "render_ast.h"

namespace korvi::dev::tpl {
namespace {

// One unit produced by Split: either a run of literal text or a tag. `line` is the line on which
// the piece starts. For tags, `in_raw_text` is captured from RawTextState at the moment the tag is
// met.
struct Piece {
  bool tag = false;
  std::string text;  // text, or the tag's inner text trimmed
  int line = 1;
  bool in_raw_text = false;  // inside <script> or <style>
};

// Returns a view into `s`, so the result is valid only while the storage behind `s` lives.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Tracks whether text is inside a <script> or <style> element, whose
// interpolations are written without HTML escaping.
class RawTextState {
 public:
  // A non-empty closer_ means an element is open, and it holds the end tag that Feed is waiting
  // for.
  bool inside() const { return !closer_.empty(); }
  // State carries across calls, so a <script> opened in one text piece and closed several tags
  // later is still tracked. Only literal text is fed; tag contents never change the state.
  void Feed(std::string_view text) {
    std::string low = Lower(text);
    size_t pos = 0;
    while (pos < low.size()) {
      if (inside()) {
        size_t at = low.find(closer_, pos);
        if (at == std::string::npos) return;
        closer_.clear();
        // Skipping just the "</" is enough, because scanning resumes from there and looks for the
        // next opener.
        pos = at + 2;
      } else {
        size_t s = low.find("<script", pos), t = low.find("<style", pos);
        // The earlier of the two openers wins; npos is the largest size_t, so a missing one never
        // wins. The 7 and 6 below are the lengths of "<script" and "<style".
        size_t at = std::min(s, t);
        if (at == std::string::npos) return;
        size_t end = at + (at == s ? 7 : 6);
        // The name must end at '>', '/', whitespace or the end of the piece, so "<scripts>" opens
        // nothing. A "<script" at the very end of a piece counts as opened.
        bool word_end = end >= low.size() || low[end] == '>' || low[end] == '/' ||
                        std::isspace(static_cast<unsigned char>(low[end]));
        if (word_end) closer_ = at == s ? "</script" : "</style";
        pos = end;
      }
    }
  }

 private:
  std::string closer_;
};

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
  // If a quote is still open at the end, the first plain "}}" is used instead. For example, in {{
  // it's }} the apostrophe never closes, yet the tag still ends at its "}}".
  return quote ? src.find("}}", from) : std::string_view::npos;
}

// Unsupported tag forms of the language, reported once per kind.
void ReportTagForms(std::string_view text, int line, Errors& errors) {
  // Each kind is reported at most once per text piece, because of the break. The line is the
  // piece's start line plus the newlines before the match.
  std::string low = Lower(text);
  for (const char* tag : {"include", "extend", "block", "parent"}) {
    std::string open = std::string("<") + tag;
    // Searching again from at + 1 skips longer names such as "<blockquote" and keeps looking for a
    // real "<block".
    for (size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
      size_t end = at + open.size();
      if (end >= low.size() || low[end] == '>' || low[end] == '/' ||
          std::isspace(static_cast<unsigned char>(low[end]))) {
        errors.Add(line + CountLines(std::string_view(text).substr(0, at)),
                   std::string("unsupported construct: <") + tag + "> tag");
        break;
      }
    }
  }
}

std::vector<Piece> Split(std::string_view src, Errors& errors) {
  std::vector<Piece> out;
  RawTextState raw;
  int line = 1;
  size_t pos = 0;
  // Errors and the pushed piece use the line where the text starts; raw state and the line count
  // advance only afterwards.
  auto text = [&](std::string_view t) {
    if (t.empty()) return;
    ReportTagForms(t, line, errors);
    out.push_back(Piece{false, std::string(t), line, false});
    raw.Feed(t);
    line += CountLines(t);
  };
  while (pos < src.size()) {
    size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) {
      text(src.substr(pos));
      break;
    }
    text(src.substr(pos, open - pos));
    size_t body = open + 2;
    size_t close, next;
    if (src.substr(body, 1) == "!") {
      close = src.find("}}", body);
      next = close + 2;
    } else if (src.substr(body, 2) == "/*") {
      close = src.find("*/}}", body + 2);
      next = close + 4;
    } else {
      close = FindClose(src, body);
      next = close + 2;
    }
    // An unclosed tag turns the rest of the source, starting at its "{{", into literal text, and
    // splitting stops.
    if (close == std::string_view::npos) {
      errors.Add(line, "unclosed tag \"{{\"");
      text(src.substr(open));
      break;
    }
    std::string_view inner = src.substr(body, close - body);
    bool comment = inner.starts_with("!") || inner.starts_with("/*");
    // raw.inside() reflects only the text before this tag.
    if (!comment) out.push_back(Piece{true, std::string(TrimView(inner)), line, raw.inside()});
    line += CountLines(src.substr(open, next - open));
    pos = next;
  }
  return out;
}

// The leading keyword of a tag ("if", "/each", ...) and the rest after it.
std::pair<std::string, std::string_view> Keyword(std::string_view tag) {
  size_t n = 0;
  if (tag.starts_with("/")) n = 1;
  size_t b = n;
  while (n < tag.size() && (std::isalpha(static_cast<unsigned char>(tag[n])))) ++n;
  if (n == b || (n < tag.size() && !std::isspace(static_cast<unsigned char>(tag[n])))) return {};
  static const char* const kWords[] = {"if",      "else",    "elseif", "each",  "for",
                                       "include", "extends", "block",  "parent"};
  std::string word(tag.substr(0, n));
  std::string bare = word.substr(b);
  if (std::find(std::begin(kWords), std::end(kWords), bare) == std::end(kWords)) return {};
  return {word, TrimView(tag.substr(n))};
}

// Letters, digits, '_' and '$', with no leading digit, so the defaults "$value" and "$index" pass.
bool IsIdent(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  });
}

// Whitespace-separated words as views into `s`. LoopHead relies on this to find word positions by
// pointer difference.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// A recursive-descent builder over pieces_, with pos_ as the single shared cursor. Sequence reads
// until a closer it was told to stop at. Tag is entered with pos_ already past the opener, and
// each block reads its body through a nested Sequence.
class Builder {
 public:
  Builder(std::vector<Piece> pieces, const RenderLimits& limits, Errors& errors)
      : pieces_(std::move(pieces)), limits_(limits), errors_(errors) {}

  Nodes Build() {
    std::string stop;
    Nodes nodes = Sequence(0, {}, stop);
    // A top-level Sequence returns early at a closer nobody expects. The closer is reported and
    // skipped here, and parsing resumes so the rest of the page is kept.
    while (pos_ < pieces_.size()) {  // a stray closer ended the top level
      errors_.Add(pieces_[pos_].line, "unexpected {{" + pieces_[pos_].text + "}}");
      ++pos_;
      std::string ignored;
      Nodes more = Sequence(0, {}, ignored);
      for (auto& n : more) nodes.push_back(std::move(n));
    }
    return nodes;
  }

 private:
  // Returns null on failure after recording the parser's message, with the quoted tag text capped
  // at 80 characters.
  ExprPtr Expression(std::string_view text, int line) {
    std::string err;
    ExprPtr e = ParseExpression(text, limits_.max_depth, err);
    if (!e) errors_.Add(line, err + " in {{" + std::string(text.substr(0, 80)) + "}}");
    return e;
  }

  // Reads nodes until a tag whose keyword is in `stops` (left unread, its
  // keyword in `stop`) or the end.
  Nodes Sequence(int depth, const std::vector<std::string>& stops, std::string& stop) {
    Nodes out;
    while (pos_ < pieces_.size()) {
      const Piece& p = pieces_[pos_];
      if (!p.tag) {
        Node n;
        n.line = p.line;
        n.text = p.text;
        out.push_back(std::move(n));
        ++pos_;
        continue;
      }
      auto [word, rest] = Keyword(p.text);
      // "else if x" is folded into elseif. "else iffy" stays a plain else, because the character
      // after "if" is not a space.
      if (word == "else" && rest.starts_with("if") &&
          (rest.size() == 2 || std::isspace(static_cast<unsigned char>(rest[2])))) {
        word = "elseif";
        rest = TrimView(rest.substr(2));
      }
      // Stops are checked before strays, so the closer expected by the enclosing block is left
      // unread for it. Only the innermost block's stops are known here.
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
        stop = word;
        return out;
      }
      if (word.starts_with("/") || word == "else" || word == "elseif") {
        // Only the top level with no stops hands a stray back to Build. Nested levels report it
        // and drop it.
        if (depth == 0 && stops.empty()) return out;  // stray: the caller reports it
        errors_.Add(p.line, "unexpected {{" + p.text + "}}");
        ++pos_;
        continue;
      }
      ++pos_;
      Tag(p, word, rest, depth, out);
    }
    return out;
  }

  void Tag(const Piece& p, const std::string& word, std::string_view rest, int depth, Nodes& out) {
    Node n;
    n.line = p.line;
    // A tag with no keyword is an output. It is unescaped when it sits inside <script>/<style> or
    // starts with "#". If its expression fails, it is reported and dropped.
    if (word.empty()) {
      std::string_view text = p.text;
      n.raw = p.in_raw_text;
      if (text.starts_with("#")) {
        n.raw = true;
        text = TrimView(text.substr(1));
      }
      n.kind = Node::Kind::kOutput;
      n.expr = Expression(text, p.line);
      if (n.expr) out.push_back(std::move(n));
      return;
    }
    if (word == "extends" || word == "parent") {
      errors_.Add(p.line, "unsupported construct: " + word);
      return;
    }
    if (word == "include") {
      auto parts = Words(rest);
      if (parts.empty()) {
        errors_.Add(p.line, "include needs a template name");
        return;
      }
      // The name is the first word (a literal or a variable); data follows.
      size_t name_len = parts[0].size();
      n.kind = Node::Kind::kInclude;
      n.expr = Expression(rest.substr(0, name_len), p.line);
      std::string_view data = TrimView(rest.substr(name_len));
      if (!data.empty()) n.data = Expression(data, p.line);
      // A failing data expression leaves `data` empty but keeps the include; only a failing name
      // drops it.
      if (n.expr) out.push_back(std::move(n));
      return;
    }
    // Block openers.
    if (depth + 1 > limits_.max_depth) {
      errors_.Add(p.line, "blocks nested deeper than " + std::to_string(limits_.max_depth));
      return;
    }
    std::string stop;
    if (word == "block") {  // without extends a block renders its default content
      // With no layout to fill, the block's body is spliced straight into the surrounding nodes.
      Nodes body = Sequence(depth + 1, {"/block"}, stop);
      Close(p, stop, "/block");
      for (auto& b : body) out.push_back(std::move(b));
      return;
    }
    if (word == "if") {
      n.kind = Node::Kind::kIf;
      std::string_view cond = rest;
      int line = p.line;
      bool seen_else = false;
      // Each pass builds one branch and then consumes the elseif/else piece that ended it. The
      // else branch gets no condition.
      while (true) {
        Branch b;
        if (!seen_else) b.cond = Expression(cond, line);
        b.body = Sequence(depth + 1, {"elseif", "else", "/if"}, stop);
        n.branches.push_back(std::move(b));
        // The loop ends at end of input, at {{/if}}, or once the else branch's body has ended.
        // That body still stops at a later else or elseif, which is reported below.
        if (stop.empty() || stop == "/if" || seen_else) break;
        const Piece& q = pieces_[pos_++];
        line = q.line;
        auto kw = Keyword(q.text);
        // The next condition comes from the stop piece. "elseif x" gives "x", and for "else if x"
        // the leading "if" is stripped from "if x".
        cond = stop == "elseif" ? TrimView(kw.second.starts_with("if") && kw.first == "else"
                                               ? kw.second.substr(2)
                                               : kw.second)
                                : std::string_view();
        seen_else = stop == "else";
        stop.clear();
      }
      // The extra else/elseif is left unread at pos_, so the missing {{/if}} is reported too, and
      // the enclosing sequence then meets the piece itself.
      if (seen_else && (stop == "else" || stop == "elseif")) {
        errors_.Add(pieces_[pos_].line, "{{" + stop + "}} after {{else}}");
      }
      Close(p, stop, "/if");
      out.push_back(std::move(n));
      return;
    }
    // each / for
    n.kind = Node::Kind::kLoop;
    std::string closer = "/" + word;
    if (!LoopHead(word, rest, n, p.line)) {
      errors_.Add(p.line, "cannot read {{" + p.text.substr(0, 80) + "}}");
      // A loop with an unreadable head still consumes its body, so its closer does not also show
      // up as a stray.
      Sequence(depth + 1, {closer}, stop);  // skip the body
      Close(p, stop, closer);
      return;
    }
    n.body = Sequence(depth + 1, {closer}, stop);
    Close(p, stop, closer);
    out.push_back(std::move(n));
  }

  // Consumes the closer that ended a block, or reports that it is missing.
  void Close(const Piece& opener, const std::string& stop, const std::string& closer) {
    // When the closer is missing, pos_ is not advanced, and the error names the opener's line.
    if (stop == closer) {
      ++pos_;
    } else {
      errors_.Add(opener.line,
                  "unclosed {{" + opener.text.substr(0, 80) + "}}, missing {{" + closer + "}}");
    }
  }

  // each LIST [as ITEM [INDEX]] | for ITEM[, INDEX] of|in LIST
  bool LoopHead(const std::string& word, std::string_view rest, Node& n, int line) {
    if (word == "each") {
      size_t as = std::string_view::npos;
      auto words = Words(rest);
      for (size_t i = 0; i < words.size(); ++i) {
        // The last "as" word wins, and its offset in `rest` comes from the view's pointer.
        if (words[i] == "as") as = static_cast<size_t>(words[i].data() - rest.data());
      }
      // For example, "each items as it i" gives the list "items", the item "it" and the index "i".
      // Without "as", the defaults $value/$index apply.
      n.item = "$value";
      n.index = "$index";
      std::string_view list = rest;
      if (as != std::string_view::npos) {
        list = TrimView(rest.substr(0, as));
        // The + 2 skips the word "as" itself.
        auto names = Words(rest.substr(as + 2));
        if (names.empty() || names.size() > 2 || !IsIdent(names[0])) return false;
        n.item = std::string(names[0]);
        if (names.size() == 2) {
          if (!IsIdent(names[1])) return false;
          n.index = std::string(names[1]);
        }
      }
      if (list.empty()) return false;
      n.expr = Expression(list, line);
      return n.expr != nullptr;
    }
    auto words = Words(rest);
    size_t sep = 0;
    while (sep < words.size() && words[sep] != "of" && words[sep] != "in") ++sep;
    // A loop head needs at least one name and at least one word after the separator.
    if (sep == 0 || sep + 1 >= words.size()) return false;
    std::string names;
    for (size_t i = 0; i < sep; ++i) names += std::string(words[i]) + " ";
    std::replace(names.begin(), names.end(), ',', ' ');
    auto parts = Words(names);
    if (parts.empty() || parts.size() > 2) return false;
    for (auto part : parts) {
      if (!IsIdent(part)) return false;
    }
    n.item = std::string(parts[0]);
    n.index = parts.size() == 2 ? std::string(parts[1]) : "$index";
    // The list expression runs from the first word after the separator to the end of `rest`, so it
    // may contain spaces.
    size_t list_at = static_cast<size_t>(words[sep + 1].data() - rest.data());
    n.expr = Expression(rest.substr(list_at), line);
    return n.expr != nullptr;
  }

  // pieces_ is owned, but limits_ and errors_ are references that must outlive the Builder.
  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  const RenderLimits& limits_;
  Errors& errors_;
};

}  // namespace

void Errors::Add(int line, const std::string& msg) {
  // Lines of 0 or less get no "line N:" prefix.
  std::string full = line > 0 ? "line " + std::to_string(line) + ": " + msg : msg;
  // Exact duplicates are dropped before the cap is checked, so a repeat never marks the list as
  // truncated.
  if (std::find(list_.begin(), list_.end(), full) != list_.end()) return;
  if (list_.size() >= cap_) {
    truncated_ = true;
    return;
  }
  list_.push_back(std::move(full));
}

std::string Errors::Joined() const {
  std::string out;
  // Messages are joined with "; ", and a note is appended when some were dropped at the cap.
  for (const auto& m : list_) out += (out.empty() ? "" : "; ") + m;
  if (truncated_) out += "; (more errors omitted)";
  return out;
}

Nodes ParseTemplate(std::string_view src, const RenderLimits& limits, Errors& errors) {
  // Split reports its errors before the Builder runs, so tokenizing errors come first in `errors`.
  Builder b(Split(src, errors), limits, errors);
  return b.Build();
}

}  // namespace korvi::dev::tpl
