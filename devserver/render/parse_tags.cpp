// Template parsing, the {{ }} tag forms: outputs, {{if}} with its branches,
// {{each}} and {{for}} loops and their heads, {{block}}, {{include}},
// {{extends}} and {{parent}}; a block's missing closer is reported here.
#include <algorithm>
#include <cctype>

#include "render/parse.h"
#include "render/parse_builder.h"
#include "render/text.h"

namespace korvi::dev::tpl {

// A {{ }} tag: an output, or the construct its keyword names.
void TemplateBuilder::Tag(const Piece& p, const std::string& word, std::string_view rest, int depth,
                          Nodes& out) {
  // One Node is built here and handed by reference to whichever parser handles the tag; it starts
  // with only the opener's line set, and each parser decides whether it is appended to `out`.
  Node n;
  n.line = p.line;
  // An empty keyword means the tag is a plain expression, so it becomes an output node rather than
  // a construct.
  if (word.empty()) return OutputTag(p, n, out);
  const TagForm* form = FindTagForm(word);
  if (!form) return;  // the caller hands over only the keywords of the table
  // Only forms flagged as opening a block are checked. `depth` counts the enclosing blocks, so
  // with maxDepth 3 an opener at depth 2 passes (3 > 3 is false) and one at depth 3 is refused. A
  // refused opener yields no node, and nothing after the tag is consumed here.
  if (form->opensBlock && depth + 1 > limits_.maxDepth) {
    errors_.Add(p.line, "blocks nested deeper than " + std::to_string(limits_.maxDepth));
    return;
  }
  (this->*form->parse)(p, word, rest, depth, n, out);
}

// {{ expr }}, or {{# expr }} written unescaped.
void TemplateBuilder::OutputTag(const Piece& p, Node& n, Nodes& out) {
  std::string_view text = p.text;
  // Raw starts from the piece's raw-text flag. A leading "#" forces raw and is stripped with the
  // whitespace after it, so "{{# x }}" parses just "x".
  n.raw = p.inRawText;
  if (text.starts_with("#")) {
    n.raw = true;
    text = TrimView(text.substr(1));
  }
  n.kind = Node::Kind::kOutput;
  n.expr = Expression(text, p.line);
  // The node is kept only when the expression came back non-null.
  if (n.expr) out.push_back(std::move(n));
}

// {{parent}}
void TemplateBuilder::ParentTag(const Piece&, const std::string&, std::string_view, int, Node& n,
                                Nodes& out) {
  // The tag carries no arguments; which definition it stands for is decided when the page is run.
  n.kind = Node::Kind::kParent;
  out.push_back(std::move(n));
}

// {{extends "layout.tpl"}}
void TemplateBuilder::ExtendsTag(const Piece& p, const std::string&, std::string_view rest,
                                 int depth, Node& n, Nodes& out) {
  // Depth above zero means the tag sits inside some block body. The runner looks for extends only
  // in a template's top-level nodes, so a nested one is refused here.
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
void TemplateBuilder::IncludeTag(const Piece& p, const std::string&, std::string_view rest, int,
                                 Node& n, Nodes& out) {
  auto parts = Words(rest);
  if (parts.empty()) {
    errors_.Add(p.line, "include needs a template name");
    return;
  }
  // `rest` is taken to begin at its first word, so the name is its first name_len characters. For
  // `"card.tpl" item`, the name is `"card.tpl"` and the data is `item`.
  size_t name_len = parts[0].size();
  n.kind = Node::Kind::kInclude;
  n.raw = p.inRawText;  // inside <script>/<style> the partial writes unescaped
  n.expr = Expression(rest.substr(0, name_len), p.line);
  std::string_view data = TrimView(rest.substr(name_len));
  // Data is optional and stays null when absent; a data expression that fails to parse does not
  // stop the node from being kept.
  if (!data.empty()) n.data = Expression(data, p.line);
  if (n.expr) out.push_back(std::move(n));
}

// {{block "name"}} or {{block name}} ... {{/block}}
void TemplateBuilder::BlockTag(const Piece& p, const std::string&, std::string_view rest, int depth,
                               Node& n, Nodes& out) {
  std::string stop, err;
  // Bounded by maxDepth like other expressions; only the kind of the parsed result matters below.
  ExprPtr name = ParseExpression(rest, limits_.maxDepth, err);
  if (name && name->kind == Expr::Kind::kLiteral && name->value.is_string() &&
      !name->value.get_ref<const std::string&>().empty()) {
    n.name = name->value.get<std::string>();
  } else if (name && name->kind == Expr::Kind::kVar) {
    n.name = name->name;  // {{block content}}
  } else {
    errors_.Add(p.line, "block needs a quoted name in {{" + p.text.substr(0, 80) + "}}");
  }
  // The body is parsed even when the name is bad, so every piece up to {{/block}} is consumed
  // rather than read as siblings.
  n.body = Sequence(depth + 1, {"/block"}, stop);
  Close(p, stop, "/block");
  // Without a usable name, the body nodes are spliced into `out` in place: the content still
  // renders but cannot be overridden.
  if (n.name.empty()) {
    for (auto& b : n.body) out.push_back(std::move(b));
  } else {
    n.kind = Node::Kind::kBlock;
    out.push_back(std::move(n));
  }
}

// {{if c}} ... {{elseif c}} / {{else if c}} ... {{else}} ... {{/if}}
void TemplateBuilder::IfTag(const Piece& p, const std::string&, std::string_view rest, int depth,
                            Node& n, Nodes& out) {
  n.kind = Node::Kind::kIf;
  std::string stop;
  std::string_view cond = rest;
  int line = p.line;
  bool seen_else = false;
  while (true) {
    Branch b;
    // An {{else}} branch keeps a null condition, which the runner treats as always taken.
    if (!seen_else) b.cond = Expression(cond, line);
    b.body = Sequence(depth + 1, {"elseif", "else", "/if"}, stop);
    n.branches.push_back(std::move(b));
    // An empty `stop` means the input ran out before any closer. After the {{else}} body the loop
    // ends whatever stopped it.
    if (stop.empty() || stop == "/if" || seen_else) break;
    // `pos_` points at the elseif/else piece that stopped the sequence; it is consumed here so the
    // next branch starts after it.
    const Piece& q = pieces_[pos_++];
    line = q.line;
    auto kw = Keyword(q.text);
    // A written {{else if c}} also stops as "elseif" but reads as keyword "else" with rest "if c";
    // stripping "if" leaves the condition. For example, "else if x > 1" gives "x > 1".
    cond = stop == "elseif"
               ? TrimView(kw.second.starts_with("if") && kw.first == "else" ? kw.second.substr(2)
                                                                            : kw.second)
               : std::string_view();
    seen_else = stop == "else";
    stop.clear();
  }
  // A second else or elseif after {{else}} is reported. The piece is left unconsumed, so Close
  // below also reports the missing {{/if}}.
  if (seen_else && (stop == "else" || stop == "elseif")) {
    errors_.Add(pieces_[pos_].line, "{{" + stop + "}} after {{else}}");
  }
  Close(p, stop, "/if");
  out.push_back(std::move(n));
}

// {{each ...}} ... {{/each}} and {{for ...}} ... {{/for}}
void TemplateBuilder::LoopTag(const Piece& p, const std::string& word, std::string_view rest,
                              int depth, Node& n, Nodes& out) {
  n.kind = Node::Kind::kLoop;
  // The closer matches the keyword: "/each" or "/for".
  std::string stop, closer = "/" + word;
  if (!LoopHead(word, rest, n, p.line)) {
    errors_.Add(p.line, "cannot read {{" + p.text.substr(0, 80) + "}}");
    // The body is still consumed up to the closer and discarded, so its pieces are not parsed as
    // siblings of the loop.
    Sequence(depth + 1, {closer}, stop);  // skip the body
    Close(p, stop, closer);
    return;
  }
  n.body = Sequence(depth + 1, {closer}, stop);
  Close(p, stop, closer);
  out.push_back(std::move(n));
}

// Consumes the closer that ended a block, or reports that it is missing.
void TemplateBuilder::Close(const Piece& opener, const std::string& stop,
                            const std::string& closer) {
  // On a match, `pos_` sits on the closer piece and steps past it. Otherwise `stop` is empty (end
  // of input) or some other keyword, and the error is charged to the opener's line.
  if (stop == closer) {
    ++pos_;
  } else {
    errors_.Add(opener.line,
                "unclosed {{" + opener.text.substr(0, 80) + "}}, missing {{" + closer + "}}");
  }
}

// each LIST [as ITEM [INDEX]] | for ITEM[, INDEX] of|in LIST
bool TemplateBuilder::LoopHead(const std::string& word, std::string_view rest, Node& n, int line) {
  if (word == "each") {
    size_t as = std::string_view::npos;
    auto words = Words(rest);
    for (size_t i = 0; i < words.size(); ++i) {
      // Words yields views into `rest`, so the pointer difference is the offset of "as". The loop
      // keeps overwriting, so the last standalone "as" wins.
      if (words[i] == "as") as = static_cast<size_t>(words[i].data() - rest.data());
    }
    n.item = "$value";
    n.index = "$index";
    std::string_view list = rest;
    if (as != std::string_view::npos) {
      list = TrimView(rest.substr(0, as));
      // Skipping the two letters of "as" leaves the names. "items as it i" gives list "items",
      // item "it" and index "i".
      auto names = Words(rest.substr(as + 2));
      if (names.empty() || names.size() > 2 || !IsIdent(names[0])) return false;
      n.item = std::string(names[0]);
      if (names.size() == 2) {
        if (!IsIdent(names[1])) return false;
        n.index = std::string(names[1]);
      }
    }
    // A head such as "as it", with nothing before "as", is refused.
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
  // Names are joined and commas turned into spaces, so "k, v", "k,v" and "k v" all give item k and
  // index v.
  std::replace(names.begin(), names.end(), ',', ' ');
  auto parts = Words(names);
  if (parts.empty() || parts.size() > 2) return false;
  for (auto part : parts) {
    if (!IsIdent(part)) return false;
  }
  n.item = std::string(parts[0]);
  n.index = parts.size() == 2 ? std::string(parts[1]) : "$index";
  // The list is the rest of the head from the word after the separator, so "x in a | f" evaluates
  // "a | f".
  size_t list_at = static_cast<size_t>(words[sep + 1].data() - rest.data());
  n.expr = Expression(rest.substr(list_at), line);
  return n.expr != nullptr;
}

}  // namespace korvi::dev::tpl
