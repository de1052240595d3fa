// Internal to the renderer: the parsed form of a template (nodes and
// expressions), which the parser builds and the runner walks. Plain data.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/elements.h"

namespace korvi::dev::tpl {

using nlohmann::json;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  // kConcat joins the text of its operands (an attribute value mixing
  // literal text and interpolations).
  enum class Kind { kLiteral, kVar, kMember, kIndex, kCall, kUnary, kBinary, kTernary, kConcat };
  Kind kind;
  json value;        // kLiteral
  std::string name;  // kVar, kMember (member name), kCall (function), kUnary/kBinary (operator)
  std::vector<ExprPtr> args;  // operands; for kCall the arguments
  int height = 1;             // longest path to a leaf, bounded by the parser
};

struct Node;
using Nodes = std::vector<Node>;

// An attribute of an element the renderer handles itself: a formatting
// element (its value as nodes) or a custom element or tag form (its value as
// one expression).
struct Attr {
  std::string name;  // as written
  char quote = 0;    // '"', '\'' or 0 when unquoted
  bool hasValue = false;
  int line = 1;
  Nodes value;
  ExprPtr expr;
};

struct Branch {
  ExprPtr cond;  // null for else
  Nodes body;
};

struct Node {
  // kElement: a custom element; kStartTag: the start tag of a formatting
  // element, written with its attributes in order; kBlock, kParent and
  // kExtends: the layout constructs in either form.
  enum class Kind {
    kText,
    kOutput,
    kIf,
    kLoop,
    kInclude,
    kElement,
    kStartTag,
    kBlock,
    kParent,
    kExtends
  };
  Kind kind = Kind::kText;
  int line = 1;
  std::string text;                      // kText
  bool raw = false;                      // kOutput: written unescaped
  ExprPtr expr;                          // kOutput value, kLoop list, kInclude path
  ExprPtr data;                          // kInclude data, may be null
  std::vector<Branch> branches;          // kIf
  std::string item, index;               // kLoop variable names
  Nodes body;                            // kLoop, kElement, kBlock
  std::string name;                      // kBlock name, kStartTag and kElement tag as written
  const ElementSpec* element = nullptr;  // kElement
  std::vector<Attr> attrs;               // kElement, kStartTag
  bool selfClosing = false;              // kStartTag
};

}  // namespace korvi::dev::tpl
