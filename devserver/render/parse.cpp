// Template parsing: builds the block structure from the lexer's pieces.
// Unclosed tags, stray closers and forbidden constructs become messages; the
// parse always goes on. This file holds the loop over the pieces and the
// tables of forms; the forms themselves are in parse_elements.cpp (written
// as elements) and parse_tags.cpp (written as {{ }} tags).
#include "render/parse.h"

#include <algorithm>
#include <cctype>

#include "render/lex.h"
#include "render/parse_builder.h"
#include "render/text.h"

namespace korvi::dev::tpl {
namespace {

// A word is a keyword when it is "else", "elseif" or a word of kTagForms; "extend" is only an
// element name there, so {{extend x}} is not treated as a keyword.
bool IsTagKeyword(std::string_view word) {
  return word == "else" || word == "elseif" || TemplateBuilder::FindTagForm(word) != nullptr;
}

}  // namespace

// Reads an optional "/" and then letters, and returns that prefix as the keyword only when the
// letters name a keyword. For example, "/each" gives {"/each", ""}, "if x > 1" gives {"if", "x >
// 1"}, and both "user.name" and "iffy" give an empty keyword, so they are parsed as outputs.
std::pair<std::string, std::string_view> Keyword(std::string_view tag) {
  size_t n = 0;
  if (tag.starts_with("/")) n = 1;
  size_t b = n;
  while (n < tag.size() && (std::isalpha(static_cast<unsigned char>(tag[n])))) ++n;
  // The letters must be followed by white space or the end of the tag, so "if(x)" is not a keyword
  // and is read as an expression instead.
  if (n == b || (n < tag.size() && !std::isspace(static_cast<unsigned char>(tag[n])))) return {};
  std::string word(tag.substr(0, n));
  if (!IsTagKeyword(std::string_view(word).substr(b))) return {};
  return {word, TrimView(tag.substr(n))};
}

bool IsIdent(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  });
}

// The views point into `s`, so `s` must outlive the result; empty or all-blank input gives an
// empty vector.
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

// The top-level Sequence has no stops, so it returns before the end only at a stray closer or else
// (see Sequence). Build reports that piece, skips it and parses on, appending the rest. For
// example, "a{{/if}}b" gives the nodes "a" and "b" and one error.
Nodes TemplateBuilder::Build() {
  std::string stop;
  Nodes nodes = Sequence(0, {}, stop);
  while (pos_ < pieces_.size()) {  // a stray closer ended the top level
    errors_.Add(pieces_[pos_].line, "unexpected {{" + pieces_[pos_].text + "}}");
    ++pos_;
    std::string ignored;
    Nodes more = Sequence(0, {}, ignored);
    for (auto& n : more) nodes.push_back(std::move(n));
  }
  return nodes;
}

// Returns null on failure, so callers must check. The message quotes at most the first 80 bytes of
// the tag.
ExprPtr TemplateBuilder::Expression(std::string_view text, int line) {
  std::string err;
  ExprPtr e = ParseExpression(text, limits_.maxDepth, err);
  if (!e) errors_.Add(line, err + " in {{" + std::string(text.substr(0, 80)) + "}}");
  return e;
}

// Reads nodes until a tag whose keyword (or an end tag "</name>") is in
// `stops` (left unread, its keyword in `stop`) or the end.
Nodes TemplateBuilder::Sequence(int depth, const std::vector<std::string>& stops,
                                std::string& stop) {
  Nodes out;
  while (pos_ < pieces_.size()) {
    const Piece& p = pieces_[pos_];
    // Text pieces are copied through unchanged as nodes.
    if (p.kind == Piece::Kind::kText) {
      Node n;
      n.line = p.line;
      n.text = p.text;
      out.push_back(std::move(n));
      ++pos_;
      continue;
    }
    if (p.kind == Piece::Kind::kClose) {
      // Element bodies wait for stops written this way, because Body passes "</" + name + ">".
      std::string key = "</" + p.name + ">";
      if (std::find(stops.begin(), stops.end(), key) != stops.end()) {
        stop = key;
        return out;
      }
      // The end tags of the tag forms without content are optional.
      if (p.name != "include" && p.name != "extend" && p.name != "parent") {
        errors_.Add(p.line, "unexpected " + key);
      }
      ++pos_;
      continue;
    }
    if (p.kind == Piece::Kind::kOpen) {
      // The position moves past the start tag before Open, so an element's Body starts reading its
      // content after it.
      ++pos_;
      Open(p, depth, out);
      continue;
    }
    // The two-word form "else if" is turned into "elseif". For example, "else if a" gives word
    // "else" and rest "if a"; the rest starts with "if" followed by a space, so the result is
    // ("elseif", "a"). By contrast, "else iffy" stays "else".
    auto [word, rest] = Keyword(p.text);
    if (word == "else" && rest.starts_with("if") &&
        (rest.size() == 2 || std::isspace(static_cast<unsigned char>(rest[2])))) {
      word = "elseif";
      rest = TrimView(rest.substr(2));
    }
    // Every keyword tag in an attribute, closers included, is reported and skipped. Output tags
    // have an empty word and go on to Tag.
    if (p.inAttribute && !word.empty()) {
      errors_.Add(p.line, "{{" + word + "}} inside an attribute: control structures and " +
                              "includes cannot be used in attributes");
      ++pos_;
      continue;
    }
    bool layout = word == "block" || word == "/block" || word == "extends" || word == "parent";
    if (p.inRawText && layout) {
      // Only openers are reported; a stray {{/block}} in raw text is dropped without a second
      // message.
      if (!word.starts_with("/")) {
        errors_.Add(p.line, "{{" + word + "}} cannot be used inside <script> or <style>");
      }
      ++pos_;
      continue;
    }
    // This check comes before the stray check so that a caller waiting for "else" or "/if" gets
    // that tag. The piece is left unread for the caller to consume.
    if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
      stop = word;
      return out;
    }
    if (word.starts_with("/") || word == "else" || word == "elseif") {
      // This applies only to the call made by Build. The piece is left unread so that Build
      // reports it. Nested bodies report and skip strays here instead.
      if (depth == 0 && stops.empty()) return out;  // stray: the caller reports it
      errors_.Add(p.line, "unexpected {{" + p.text + "}}");
      ++pos_;
      continue;
    }
    // The position moves past the tag before Tag, so any body it reads starts after the tag.
    ++pos_;
    Tag(p, word, rest, depth, out);
  }
  return out;
}

// "each" and "for" share LoopTag, which gets the word to tell them apart. The number of entries
// must match the size declared for kTagForms.
const TemplateBuilder::TagForm TemplateBuilder::kTagForms[] = {
    {"if", &TemplateBuilder::IfTag, true},
    {"each", &TemplateBuilder::LoopTag, true},
    {"for", &TemplateBuilder::LoopTag, true},
    {"block", &TemplateBuilder::BlockTag, true},
    {"include", &TemplateBuilder::IncludeTag, false},
    {"extends", &TemplateBuilder::ExtendsTag, false},
    {"parent", &TemplateBuilder::ParentTag, false},
};

// Open tries these names before custom elements, so a custom element with one of these names is
// never reached. The element name is "extend", while the tag word is "extends".
const TemplateBuilder::ElementForm TemplateBuilder::kElementForms[] = {
    {"include", &TemplateBuilder::IncludeElement},
    {"extend", &TemplateBuilder::ExtendElement},
    {"parent", &TemplateBuilder::ParentElement},
    {"block", &TemplateBuilder::BlockElement},
};

// This is static, so Keyword can use it without a builder; it does a linear search over the table.
const TemplateBuilder::TagForm* TemplateBuilder::FindTagForm(std::string_view word) {
  for (const TagForm& form : kTagForms) {
    if (form.word == word) return &form;
  }
  return nullptr;
}

// Errors from the lexer and from the builder go to the same `errors`.
Nodes ParseTemplate(std::string_view src, const RenderLimits& limits, Errors& errors) {
  TemplateBuilder b(Lex(src, errors), limits, errors);
  return b.Build();
}

}  // namespace korvi::dev::tpl
