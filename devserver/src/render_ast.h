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

namespace korvi::dev::tpl {

using nlohmann::json;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind { kLiteral, kVar, kMember, kIndex, kCall, kUnary, kBinary, kTernary };
  Kind kind;
  json value;        // kLiteral
  std::string name;  // kVar, kMember (member name), kCall (function), kUnary/kBinary (operator)
  std::vector<ExprPtr> args;  // operands; for kCall the arguments
  int height = 1;             // longest path to a leaf, bounded by the parser
};

struct Node;
using Nodes = std::vector<Node>;

struct Branch {
  ExprPtr cond;  // null for else
  Nodes body;
};

struct Node {
  enum class Kind { kText, kOutput, kIf, kLoop, kInclude };
  Kind kind = Kind::kText;
  int line = 1;
  std::string text;              // kText
  bool raw = false;              // kOutput: written unescaped
  ExprPtr expr;                  // kOutput value, kLoop list, kInclude path
  ExprPtr data;                  // kInclude data, may be null
  std::vector<Branch> branches;  // kIf
  std::string item, index;       // kLoop variable names
  Nodes body;                    // kLoop
};

// Collects messages without repeats, up to a cap.
class Errors {
 public:
  explicit Errors(size_t cap) : cap_(cap) {}
  void Add(int line, const std::string& msg);
  std::string Joined() const;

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

// A value during rendering; `safe` marks HTML that is written without escaping.
struct Val {
  json v;
  bool safe = false;
};

bool Truthy(const json& v);
std::string ToText(const json& v);

struct FilterSpec {
  const char* name;
  int min_args, max_args;  // counting the piped value
  const char* signature;
  const char* description;
  // Returns the result, or an error message.
  std::function<std::expected<Val, std::string>(std::vector<Val>&, const RenderLimits&)> fn;
};

const FilterSpec* FindFilter(std::string_view name);
const std::vector<FilterSpec>& Filters();

}  // namespace korvi::dev::tpl
