// Internal to the renderer: the parsed form of a template and the value type.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "render.h"
#include "render_elements.h"

namespace korvi::dev::tpl {

using nlohmann::json;

class Errors;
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
  bool has_value = false;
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
  bool self_closing = false;             // kStartTag
};

// One piece of a template source as the lexer sees it.
struct HtmlAttr {
  std::string name, value;
  char quote = 0;
  bool has_value = false;
  int line = 1;
};

struct Piece {
  // kText: text; kTag: a {{ }} tag (its inner text trimmed); kOpen and kClose:
  // the start and end tags of elements the renderer handles (custom
  // elements, the tag forms, formatting elements).
  enum class Kind { kText, kTag, kOpen, kClose };
  Kind kind = Kind::kText;
  std::string text;
  int line = 1;
  bool in_raw_text = false;   // inside <script> or <style>
  bool in_attribute = false;  // inside the markup of a start tag
  std::string name;           // kOpen, kClose: lower case
  std::string written;        // kOpen: the name as written
  std::vector<HtmlAttr> attrs;
  bool self_closing = false;
};

// Splits a source into pieces; unclosed tags and unknown syntax are reported.
std::vector<Piece> Lex(std::string_view src, Errors& errors);

// The elements whose start tags the lexer hands over as kOpen.
bool IsFormattingElement(std::string_view lower_name);
bool IsTagForm(std::string_view lower_name);  // include, extend, block, parent

// Collects messages without repeats, up to a cap.
class Errors {
 public:
  explicit Errors(size_t cap) : cap_(cap) {}
  void Add(int line, const std::string& msg);
  std::string Joined() const;
  // The messages one by one, "(more errors omitted)" last when some were.
  std::vector<std::string> List() const;

  // The template the next messages are about ("/partials/a.tpl"), empty for
  // the page being rendered.
  std::string file;

 private:
  size_t cap_;
  std::vector<std::string> list_;
  bool truncated_ = false;
};

// Parses a template; problems go to `errors` and the parse goes on.
Nodes ParseTemplate(std::string_view src, const RenderLimits& limits, Errors& errors);

// Parses one expression (used by the template parser). On failure returns null
// and sets `error`.
ExprPtr ParseExpression(std::string_view text, int max_depth, std::string& error);

// A value during rendering; `safe` marks HTML that is written without
// escaping. A variable or member is read in place (`ref`), not copied; it
// outlives the expression that reads it.
struct Val {
  json v;
  bool safe = false;
  const json* ref = nullptr;
  const json& get() const { return ref ? *ref : v; }
};

bool Truthy(const json& v);
std::string ToText(const json& v);
// Appends `v` as compact JSON (invalid UTF-8 replaced) without recursion.
void AppendJson(std::string& out, const json& v);
// The work of reading a value: the length of a string, the items of a list
// or map, 1 for anything else.
int64_t SizeOf(const json& v);

struct FilterSpec {
  const char* name;
  int min_args, max_args;  // counting the piped value
  const char* signature;
  const char* description;
  // Returns the result, or an error message.
  std::function<std::expected<Val, std::string>(std::vector<Val>&, const RenderLimits&)> fn;
};

const FilterSpec* FindFilter(std::string_view name);

// A rendered whole document (a doctype or an <html> element) parsed as an
// HTML document and written back with <html>, <head> and <body> completed;
// anything else is returned as it is.
std::string CompleteDocument(std::string html, Errors& errors);
const std::vector<FilterSpec>& Filters();

}  // namespace korvi::dev::tpl
