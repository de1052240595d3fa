// Internal to the parser: the builder that turns the lexer's pieces into
// nodes, shared by parse.cpp (the sequence loop and the tables of forms),
// parse_elements.cpp (the tag forms written as elements, attribute values)
// and parse_tags.cpp (the {{ }} tag forms). One builder per parse; not
// shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/ast.h"
#include "render/errors.h"
#include "render/lex.h"
#include "render/options.h"

namespace korvi::dev::tpl {

// The leading keyword of a tag ("if", "/each", ...) and the rest after it;
// an empty keyword when the tag is an output.
std::pair<std::string, std::string_view> Keyword(std::string_view tag);
// A name a loop may bind: letters, digits, "_" and "$", not led by a digit.
bool IsIdent(std::string_view s);
// `s` split at white space.
std::vector<std::string_view> Words(std::string_view s);

class TemplateBuilder {
 public:
  TemplateBuilder(std::vector<Piece> pieces, const RenderLimits& limits, Errors& errors)
      : pieces_(std::move(pieces)), limits_(limits), errors_(errors) {}

  Nodes Build();

  // The constructs a {{ }} tag opens, one parse function each.
  using TagParser = void (TemplateBuilder::*)(const Piece& p, const std::string& word,
                                              std::string_view rest, int depth, Node& n,
                                              Nodes& out);
  struct TagForm {
    std::string_view word;
    TagParser parse;
    bool opensBlock;  // has content up to a closing tag
  };
  static const TagForm* FindTagForm(std::string_view word);

 private:
  // parse.cpp
  ExprPtr Expression(std::string_view text, int line);
  Nodes Sequence(int depth, const std::vector<std::string>& stops, std::string& stop);

  // parse_elements.cpp
  struct ValuePart {
    std::string text;
    ExprPtr expr;
    bool raw = false;
  };
  std::vector<ValuePart> ValueParts(const HtmlAttr& a);
  Nodes ValueNodes(const HtmlAttr& a);
  ExprPtr ValueExpr(const HtmlAttr& a);
  static const HtmlAttr* FindAttr(const Piece& p, std::string_view name);
  void Open(const Piece& p, int depth, Nodes& out);
  void IncludeElement(const Piece& p, int depth, Node& n, Nodes& out);
  void ExtendElement(const Piece& p, int depth, Node& n, Nodes& out);
  void ParentElement(const Piece& p, int depth, Node& n, Nodes& out);
  void BlockElement(const Piece& p, int depth, Node& n, Nodes& out);
  void CustomElement(const Piece& p, const ElementSpec& def, int depth, Node& n, Nodes& out);
  void FormattingElement(const Piece& p, Node& n, Nodes& out);
  void Body(const Piece& p, int depth, const std::string& closer, Node& n);

  // parse_tags.cpp
  void Tag(const Piece& p, const std::string& word, std::string_view rest, int depth, Nodes& out);
  void OutputTag(const Piece& p, Node& n, Nodes& out);
  void ParentTag(const Piece& p, const std::string& word, std::string_view rest, int depth, Node& n,
                 Nodes& out);
  void ExtendsTag(const Piece& p, const std::string& word, std::string_view rest, int depth,
                  Node& n, Nodes& out);
  void IncludeTag(const Piece& p, const std::string& word, std::string_view rest, int depth,
                  Node& n, Nodes& out);
  void BlockTag(const Piece& p, const std::string& word, std::string_view rest, int depth, Node& n,
                Nodes& out);
  void IfTag(const Piece& p, const std::string& word, std::string_view rest, int depth, Node& n,
             Nodes& out);
  void LoopTag(const Piece& p, const std::string& word, std::string_view rest, int depth, Node& n,
               Nodes& out);
  void Close(const Piece& opener, const std::string& stop, const std::string& closer);
  bool LoopHead(const std::string& word, std::string_view rest, Node& n, int line);

  // The tag forms written as elements, one parse function each.
  using ElementParser = void (TemplateBuilder::*)(const Piece& p, int depth, Node& n, Nodes& out);
  struct ElementForm {
    std::string_view name;
    ElementParser parse;
  };
  static const TagForm kTagForms[7];
  static const ElementForm kElementForms[4];

  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  const RenderLimits& limits_;
  Errors& errors_;
};

}  // namespace korvi::dev::tpl
