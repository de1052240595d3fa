// Template parsing: builds the block structure from the lexer's pieces.
// Unclosed tags, stray closers and forbidden constructs become messages; the
// parse always goes on.
#include "render/parse.h"

#include <algorithm>
#include <cctype>

#include "render/lex.h"
#include "render/text.h"

namespace korvi::dev::tpl {
namespace {

bool IsTagKeyword(std::string_view word);

// The leading keyword of a tag ("if", "/each", ...) and the rest after it.
std::pair<std::string, std::string_view> Keyword(std::string_view tag) {
  size_t n = 0;
  if (tag.starts_with("/")) n = 1;
  size_t b = n;
  while (n < tag.size() && (std::isalpha(static_cast<unsigned char>(tag[n])))) ++n;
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

class Builder {
 public:
  Builder(std::vector<Piece> pieces, const RenderLimits& limits, Errors& errors)
      : pieces_(std::move(pieces)), limits_(limits), errors_(errors) {}

  Nodes Build() {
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

 private:
  ExprPtr Expression(std::string_view text, int line) {
    std::string err;
    ExprPtr e = ParseExpression(text, limits_.max_depth, err);
    if (!e) errors_.Add(line, err + " in {{" + std::string(text.substr(0, 80)) + "}}");
    return e;
  }

  // Reads nodes until a tag whose keyword (or an end tag "</name>") is in
  // `stops` (left unread, its keyword in `stop`) or the end.
  Nodes Sequence(int depth, const std::vector<std::string>& stops, std::string& stop) {
    Nodes out;
    while (pos_ < pieces_.size()) {
      const Piece& p = pieces_[pos_];
      if (p.kind == Piece::Kind::kText) {
        Node n;
        n.line = p.line;
        n.text = p.text;
        out.push_back(std::move(n));
        ++pos_;
        continue;
      }
      if (p.kind == Piece::Kind::kClose) {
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
        ++pos_;
        Open(p, depth, out);
        continue;
      }
      auto [word, rest] = Keyword(p.text);
      if (word == "else" && rest.starts_with("if") &&
          (rest.size() == 2 || std::isspace(static_cast<unsigned char>(rest[2])))) {
        word = "elseif";
        rest = TrimView(rest.substr(2));
      }
      if (p.in_attribute && !word.empty()) {
        errors_.Add(p.line, "{{" + word + "}} inside an attribute: control structures and " +
                                "includes cannot be used in attributes");
        ++pos_;
        continue;
      }
      bool layout = word == "block" || word == "/block" || word == "extends" || word == "parent";
      if (p.in_raw_text && layout) {
        if (!word.starts_with("/")) {
          errors_.Add(p.line, "{{" + word + "}} cannot be used inside <script> or <style>");
        }
        ++pos_;
        continue;
      }
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
        stop = word;
        return out;
      }
      if (word.starts_with("/") || word == "else" || word == "elseif") {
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

  // The parts of an attribute value: literal text and {{ }} interpolations.
  struct ValuePart {
    std::string text;
    ExprPtr expr;
    bool raw = false;
  };

  std::vector<ValuePart> ValueParts(const HtmlAttr& a) {
    std::vector<ValuePart> parts;
    for (Piece& q : Lex(a.value, errors_)) {
      int line = a.line + q.line - 1;
      if (q.kind != Piece::Kind::kTag) {
        if (!q.text.empty()) parts.push_back(ValuePart{q.text, nullptr, false});
        continue;
      }
      if (!Keyword(q.text).first.empty()) {
        errors_.Add(line, "{{" + Keyword(q.text).first + "}} inside an attribute: control " +
                              "structures and includes cannot be used in attributes");
        continue;
      }
      std::string_view text = q.text;
      bool raw = text.starts_with("#");
      if (raw) text = TrimView(text.substr(1));
      if (ExprPtr e = Expression(text, line)) parts.push_back(ValuePart{{}, std::move(e), raw});
    }
    return parts;
  }

  // An attribute value as nodes, written the way text and {{ }} tags are.
  Nodes ValueNodes(const HtmlAttr& a) {
    Nodes out;
    for (auto& part : ValueParts(a)) {
      Node n;
      n.line = a.line;
      if (part.expr) {
        n.kind = Node::Kind::kOutput;
        n.expr = std::move(part.expr);
        n.raw = part.raw;
      } else {
        n.text = std::move(part.text);
      }
      out.push_back(std::move(n));
    }
    return out;
  }

  // An attribute value as one expression: a single interpolation keeps its
  // value (an object stays an object), anything else is text.
  ExprPtr ValueExpr(const HtmlAttr& a) {
    auto parts = ValueParts(a);
    if (parts.size() == 1 && parts[0].expr) return std::move(parts[0].expr);
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kConcat;
    for (auto& part : parts) {
      if (part.expr) {
        e->height = std::max(e->height, part.expr->height + 1);
        e->args.push_back(std::move(part.expr));
      } else {
        auto lit = std::make_unique<Expr>();
        lit->kind = Expr::Kind::kLiteral;
        lit->value = part.text;
        e->args.push_back(std::move(lit));
      }
    }
    return e;
  }

  static const HtmlAttr* FindAttr(const Piece& p, std::string_view name) {
    for (const auto& a : p.attrs) {
      if (a.name.size() == name.size() &&
          std::equal(a.name.begin(), a.name.end(), name.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == y;
          })) {
        return &a;
      }
    }
    return nullptr;
  }

  // A start tag the lexer handed over: a tag form, a custom element or a
  // formatting element.
  void Open(const Piece& p, int depth, Nodes& out) {
    Node n;
    n.line = p.line;
    n.name = p.written;
    for (const ElementForm& form : kElementForms) {
      if (p.name == form.name) return (this->*form.parse)(p, depth, n, out);
    }
    if (const ElementSpec* def = FindElement(p.name)) return CustomElement(p, *def, depth, n, out);
    FormattingElement(p, n, out);
  }

  // <include file="..." data="...">
  void IncludeElement(const Piece& p, int, Node& n, Nodes& out) {
    const HtmlAttr* file = FindAttr(p, "file");
    if (!file) {
      errors_.Add(p.line, "<include> needs a file attribute");
      return;
    }
    n.kind = Node::Kind::kInclude;
    n.expr = ValueExpr(*file);
    if (const HtmlAttr* data = FindAttr(p, "data")) n.data = ValueExpr(*data);
    out.push_back(std::move(n));
  }

  // <extend name="...">
  void ExtendElement(const Piece& p, int depth, Node& n, Nodes& out) {
    if (depth > 0) {
      errors_.Add(p.line, "<extend> must stand at the top level of a template");
      return;
    }
    const HtmlAttr* name = FindAttr(p, "name");
    if (!name) {
      errors_.Add(p.line, "<extend> needs a name attribute");
      return;
    }
    n.kind = Node::Kind::kExtends;
    n.expr = ValueExpr(*name);
    out.push_back(std::move(n));
  }

  // <parent>
  void ParentElement(const Piece&, int, Node& n, Nodes& out) {
    n.kind = Node::Kind::kParent;
    out.push_back(std::move(n));
  }

  // <block name="...">...</block>; without a usable name its content stays
  // in place.
  void BlockElement(const Piece& p, int depth, Node& n, Nodes& out) {
    const HtmlAttr* name = FindAttr(p, "name");
    if (!name || name->value.empty() || name->value.find("{{") != std::string::npos) {
      errors_.Add(p.line, "<block> needs a name attribute with a literal name");
    } else {
      n.name = name->value;
    }
    Body(p, depth, "</block>", n);
    if (!n.name.empty()) {
      n.kind = Node::Kind::kBlock;
      out.push_back(std::move(n));
    } else {
      for (auto& b : n.body) out.push_back(std::move(b));
    }
  }

  void CustomElement(const Piece& p, const ElementSpec& def, int depth, Node& n, Nodes& out) {
    n.kind = Node::Kind::kElement;
    n.element = &def;
    for (const auto& a : p.attrs) {
      Attr attr;
      attr.name = a.name;
      attr.line = a.line;
      attr.has_value = a.has_value;
      attr.expr = ValueExpr(a);
      n.attrs.push_back(std::move(attr));
    }
    Body(p, depth, "</" + p.name + ">", n);
    out.push_back(std::move(n));
  }

  // A formatting element's start tag, its attributes sorted by name (equal
  // names keep their source order).
  void FormattingElement(const Piece& p, Node& n, Nodes& out) {
    n.kind = Node::Kind::kStartTag;
    n.self_closing = p.self_closing;
    for (const auto& a : p.attrs) {
      Attr attr;
      attr.name = a.name;
      attr.quote = a.quote;
      attr.has_value = a.has_value;
      attr.line = a.line;
      attr.value = ValueNodes(a);
      n.attrs.push_back(std::move(attr));
    }
    std::vector<std::pair<std::string, size_t>> order;
    for (size_t i = 0; i < n.attrs.size(); ++i) order.emplace_back(LowerAscii(n.attrs[i].name), i);
    std::sort(order.begin(), order.end());
    std::vector<Attr> sorted;
    for (const auto& o : order) sorted.push_back(std::move(n.attrs[o.second]));
    n.attrs = std::move(sorted);
    out.push_back(std::move(n));
  }

  // The content of an element up to its end tag.
  void Body(const Piece& p, int depth, const std::string& closer, Node& n) {
    if (p.self_closing) return;
    if (depth + 1 > limits_.max_depth) {
      errors_.Add(p.line, "blocks nested deeper than " + std::to_string(limits_.max_depth));
      return;
    }
    std::string stop;
    n.body = Sequence(depth + 1, {closer}, stop);
    if (stop == closer) {
      ++pos_;
    } else {
      errors_.Add(p.line, "unclosed <" + p.written + ">, missing " + closer);
    }
  }

  // A {{ }} tag: an output, or the construct its keyword names.
  void Tag(const Piece& p, const std::string& word, std::string_view rest, int depth, Nodes& out) {
    Node n;
    n.line = p.line;
    if (word.empty()) return OutputTag(p, n, out);
    const TagForm* form = FindTagForm(word);
    if (!form) return;  // the caller hands over only the keywords of the table
    if (form->opens_block && depth + 1 > limits_.max_depth) {
      errors_.Add(p.line, "blocks nested deeper than " + std::to_string(limits_.max_depth));
      return;
    }
    (this->*form->parse)(p, word, rest, depth, n, out);
  }

  // {{ expr }}, or {{# expr }} written unescaped.
  void OutputTag(const Piece& p, Node& n, Nodes& out) {
    std::string_view text = p.text;
    n.raw = p.in_raw_text;
    if (text.starts_with("#")) {
      n.raw = true;
      text = TrimView(text.substr(1));
    }
    n.kind = Node::Kind::kOutput;
    n.expr = Expression(text, p.line);
    if (n.expr) out.push_back(std::move(n));
  }

  // {{parent}}
  void ParentTag(const Piece&, const std::string&, std::string_view, int, Node& n, Nodes& out) {
    n.kind = Node::Kind::kParent;
    out.push_back(std::move(n));
  }

  // {{extends "layout.tpl"}}
  void ExtendsTag(const Piece& p, const std::string&, std::string_view rest, int depth, Node& n,
                  Nodes& out) {
    if (depth > 0) {
      errors_.Add(p.line, "extends must stand at the top level of a template");
      return;
    }
    n.kind = Node::Kind::kExtends;
    n.expr = Expression(rest, p.line);
    if (n.expr) out.push_back(std::move(n));
  }

  // {{include NAME [DATA]}}: the name is the first word (a literal or a
  // variable); data follows.
  void IncludeTag(const Piece& p, const std::string&, std::string_view rest, int, Node& n,
                  Nodes& out) {
    auto parts = Words(rest);
    if (parts.empty()) {
      errors_.Add(p.line, "include needs a template name");
      return;
    }
    size_t name_len = parts[0].size();
    n.kind = Node::Kind::kInclude;
    n.raw = p.in_raw_text;  // inside <script>/<style> the partial writes unescaped
    n.expr = Expression(rest.substr(0, name_len), p.line);
    std::string_view data = TrimView(rest.substr(name_len));
    if (!data.empty()) n.data = Expression(data, p.line);
    if (n.expr) out.push_back(std::move(n));
  }

  // {{block "name"}} or {{block name}} ... {{/block}}
  void BlockTag(const Piece& p, const std::string&, std::string_view rest, int depth, Node& n,
                Nodes& out) {
    std::string stop, err;
    ExprPtr name = ParseExpression(rest, limits_.max_depth, err);
    if (name && name->kind == Expr::Kind::kLiteral && name->value.is_string() &&
        !name->value.get_ref<const std::string&>().empty()) {
      n.name = name->value.get<std::string>();
    } else if (name && name->kind == Expr::Kind::kVar) {
      n.name = name->name;  // {{block content}}
    } else {
      errors_.Add(p.line, "block needs a quoted name in {{" + p.text.substr(0, 80) + "}}");
    }
    n.body = Sequence(depth + 1, {"/block"}, stop);
    Close(p, stop, "/block");
    if (n.name.empty()) {
      for (auto& b : n.body) out.push_back(std::move(b));
    } else {
      n.kind = Node::Kind::kBlock;
      out.push_back(std::move(n));
    }
  }

  // {{if c}} ... {{elseif c}} / {{else if c}} ... {{else}} ... {{/if}}
  void IfTag(const Piece& p, const std::string&, std::string_view rest, int depth, Node& n,
             Nodes& out) {
    n.kind = Node::Kind::kIf;
    std::string stop;
    std::string_view cond = rest;
    int line = p.line;
    bool seen_else = false;
    while (true) {
      Branch b;
      if (!seen_else) b.cond = Expression(cond, line);
      b.body = Sequence(depth + 1, {"elseif", "else", "/if"}, stop);
      n.branches.push_back(std::move(b));
      if (stop.empty() || stop == "/if" || seen_else) break;
      const Piece& q = pieces_[pos_++];
      line = q.line;
      auto kw = Keyword(q.text);
      cond = stop == "elseif"
                 ? TrimView(kw.second.starts_with("if") && kw.first == "else" ? kw.second.substr(2)
                                                                              : kw.second)
                 : std::string_view();
      seen_else = stop == "else";
      stop.clear();
    }
    if (seen_else && (stop == "else" || stop == "elseif")) {
      errors_.Add(pieces_[pos_].line, "{{" + stop + "}} after {{else}}");
    }
    Close(p, stop, "/if");
    out.push_back(std::move(n));
  }

  // {{each ...}} ... {{/each}} and {{for ...}} ... {{/for}}
  void LoopTag(const Piece& p, const std::string& word, std::string_view rest, int depth, Node& n,
               Nodes& out) {
    n.kind = Node::Kind::kLoop;
    std::string stop, closer = "/" + word;
    if (!LoopHead(word, rest, n, p.line)) {
      errors_.Add(p.line, "cannot read {{" + p.text.substr(0, 80) + "}}");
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
        if (words[i] == "as") as = static_cast<size_t>(words[i].data() - rest.data());
      }
      n.item = "$value";
      n.index = "$index";
      std::string_view list = rest;
      if (as != std::string_view::npos) {
        list = TrimView(rest.substr(0, as));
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
    size_t list_at = static_cast<size_t>(words[sep + 1].data() - rest.data());
    n.expr = Expression(rest.substr(list_at), line);
    return n.expr != nullptr;
  }

  // The constructs a {{ }} tag opens, one parse function each.
  using TagParser = void (Builder::*)(const Piece& p, const std::string& word,
                                      std::string_view rest, int depth, Node& n, Nodes& out);
  struct TagForm {
    std::string_view word;
    TagParser parse;
    bool opens_block;  // has content up to a closing tag
  };
  static constexpr TagForm kTagForms[] = {
      {"if", &Builder::IfTag, true},
      {"each", &Builder::LoopTag, true},
      {"for", &Builder::LoopTag, true},
      {"block", &Builder::BlockTag, true},
      {"include", &Builder::IncludeTag, false},
      {"extends", &Builder::ExtendsTag, false},
      {"parent", &Builder::ParentTag, false},
  };

  // The tag forms written as elements, one parse function each.
  using ElementParser = void (Builder::*)(const Piece& p, int depth, Node& n, Nodes& out);
  struct ElementForm {
    std::string_view name;
    ElementParser parse;
  };
  static constexpr ElementForm kElementForms[] = {
      {"include", &Builder::IncludeElement},
      {"extend", &Builder::ExtendElement},
      {"parent", &Builder::ParentElement},
      {"block", &Builder::BlockElement},
  };

 public:
  static const TagForm* FindTagForm(std::string_view word) {
    for (const TagForm& form : kTagForms) {
      if (form.word == word) return &form;
    }
    return nullptr;
  }

 private:
  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  const RenderLimits& limits_;
  Errors& errors_;
};

bool IsTagKeyword(std::string_view word) {
  return word == "else" || word == "elseif" || Builder::FindTagForm(word) != nullptr;
}

}  // namespace

Nodes ParseTemplate(std::string_view src, const RenderLimits& limits, Errors& errors) {
  Builder b(Lex(src, errors), limits, errors);
  return b.Build();
}

}  // namespace korvi::dev::tpl
