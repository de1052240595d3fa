// Template parsing, the tag forms written as elements (<include>, <extend>,
// <parent>, <block>), custom elements, formatting elements with their
// attributes sorted, and attribute values with {{ }} interpolations.
#include <algorithm>
#include <cctype>

#include "render/elements.h"
#include "render/parse.h"
#include "render/parse_builder.h"
#include "render/text.h"

namespace korvi::dev::tpl {

// The parts of an attribute value: literal text and {{ }} interpolations.
std::vector<TemplateBuilder::ValuePart> TemplateBuilder::ValueParts(const HtmlAttr& a) {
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
Nodes TemplateBuilder::ValueNodes(const HtmlAttr& a) {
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
ExprPtr TemplateBuilder::ValueExpr(const HtmlAttr& a) {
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

const HtmlAttr* TemplateBuilder::FindAttr(const Piece& p, std::string_view name) {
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
void TemplateBuilder::Open(const Piece& p, int depth, Nodes& out) {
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
void TemplateBuilder::IncludeElement(const Piece& p, int, Node& n, Nodes& out) {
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
void TemplateBuilder::ExtendElement(const Piece& p, int depth, Node& n, Nodes& out) {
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
void TemplateBuilder::ParentElement(const Piece&, int, Node& n, Nodes& out) {
  n.kind = Node::Kind::kParent;
  out.push_back(std::move(n));
}

// <block name="...">...</block>; without a usable name its content stays
// in place.
void TemplateBuilder::BlockElement(const Piece& p, int depth, Node& n, Nodes& out) {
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

void TemplateBuilder::CustomElement(const Piece& p, const ElementSpec& def, int depth, Node& n,
                                    Nodes& out) {
  n.kind = Node::Kind::kElement;
  n.element = &def;
  for (const auto& a : p.attrs) {
    Attr attr;
    attr.name = a.name;
    attr.line = a.line;
    attr.hasValue = a.hasValue;
    attr.expr = ValueExpr(a);
    n.attrs.push_back(std::move(attr));
  }
  Body(p, depth, "</" + p.name + ">", n);
  out.push_back(std::move(n));
}

// A formatting element's start tag, its attributes sorted by name (equal
// names keep their source order).
void TemplateBuilder::FormattingElement(const Piece& p, Node& n, Nodes& out) {
  n.kind = Node::Kind::kStartTag;
  n.selfClosing = p.selfClosing;
  for (const auto& a : p.attrs) {
    Attr attr;
    attr.name = a.name;
    attr.quote = a.quote;
    attr.hasValue = a.hasValue;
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
void TemplateBuilder::Body(const Piece& p, int depth, const std::string& closer, Node& n) {
  if (p.selfClosing) return;
  if (depth + 1 > limits_.maxDepth) {
    errors_.Add(p.line, "blocks nested deeper than " + std::to_string(limits_.maxDepth));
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

}  // namespace korvi::dev::tpl
