// Rendering of a parsed template: scopes, expression evaluation, output with
// escaping, loops and includes, all under the step and output caps.
#include <cmath>
#include <limits>
#include <map>

#include "render_ast.h"

namespace korvi::dev {
namespace tpl {

// Null, false, zero, "" and empty lists or maps are false; everything else is true, so the string
// "0" is true while the number 0 is false.
bool Truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();
  }
}

// Text for output and concatenation: strings bare without quotes, null empty, other values as
// compact JSON with invalid UTF-8 replaced.
std::string ToText(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      // Whole floats print without a fraction: 3.0 gives "3", 2.5 goes through dump. Below 1e15
      // the cast to int64_t keeps the exact value.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
      return v.dump();
    }
    default:
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace tpl

namespace {

using namespace tpl;

// All five characters are escaped, quotes included, so escaped text can also stand inside a
// single- or double-quoted attribute value.
void EscapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// "/a/./b/../c.tpl" -> "/a/c.tpl"; nothing when it climbs above the root.
std::optional<std::string> NormalizePath(std::string_view path) {
  // Runs to i == size so the last segment counts; empty and "." segments are dropped, ".." pops
  // one. Examples: "a//b/./c" gives "/a/b/c", "a/../../b" gives nothing, "" gives "/".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// "/partials/a.tpl" gives "/partials"; "/a.tpl" and a path without a slash give "/".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Name lookup state: `vars` is a stack of borrowed name and value pointers searched from its end,
// so an inner loop variable hides an outer one; `root` is consulted last. Every pointer must
// outlive the Run that uses it.
struct Scope {
  const json* root;
  std::vector<std::pair<const std::string*, const json*>> vars;
  std::string dir;  // directory of the template being rendered, "/" at the root
  int include_depth = 0;
};

// One Renderer per Render call; the step count, the abort flag and the output are shared by the
// page and everything it includes.
class Renderer {
 public:
  Renderer(const TemplateLoader& loader, const RenderOptions& options, Errors& errors)
      : loader_(loader), options_(options), limits_(options.limits), errors_(errors) {}

  std::string out;

  // Each node costs one step; once aborted_ is set, this loop and every caller above it return
  // without writing more.
  void Run(const Nodes& nodes, Scope& scope) {
    for (const Node& n : nodes) {
      if (aborted_ || !Step(n.line)) return;
      switch (n.kind) {
        case Node::Kind::kText:
          Text(n.text, scope);
          break;
        case Node::Kind::kOutput:
          Output(n, scope);
          break;
        case Node::Kind::kIf:
          for (const Branch& b : n.branches) {
            // Only the first branch whose condition is true runs; a branch without a condition is
            // the else and always matches.
            if (!b.cond || Truthy(Eval(*b.cond, scope, n.line).v)) {
              Run(b.body, scope);
              break;
            }
          }
          break;
        case Node::Kind::kLoop:
          Loop(n, scope);
          break;
        case Node::Kind::kInclude:
          Include(n, scope);
          break;
      }
    }
  }

 private:
  // The message is added once, on the first step past the cap; afterwards every call just returns
  // false.
  bool Step(int line) {
    if (++steps_ > limits_.max_steps && !aborted_) {
      errors_.Add(line,
                  "render stopped: more than " + std::to_string(limits_.max_steps) + " steps");
      aborted_ = true;
    }
    return !aborted_;
  }

  // Output past the cap is refused as a whole and ends the render, so the result is cut between
  // pieces rather than inside one.
  void Emit(std::string_view s, bool escape) {
    if (aborted_) return;
    if (out.size() + s.size() > limits_.max_output) {
      errors_.Add(
          0, "render stopped: output exceeds " + std::to_string(limits_.max_output) + " bytes");
      aborted_ = true;
      return;
    }
    if (escape) {
      EscapeInto(out, s);
    } else {
      out.append(s);
    }
  }

  void Text(const std::string& text, const Scope& scope) {
    // Text without "__" cannot hold a placeholder and is written as is.
    if (text.find("__") == std::string::npos) return Emit(text, false);
    std::string s = text;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"__APP__", options_.app_prefix},
          {"__ROOT__", options_.root_prefix},
          {"__DIR__", options_.root_prefix + (scope.dir == "/" ? "" : scope.dir)}}) {
      // The search resumes after the inserted text, so a prefix that contains the placeholder is
      // not expanded again. With root "/templates" and dir "/partials", __DIR__ becomes
      // "/templates/partials"; at the root it is "/templates".
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    Emit(s, false);
  }

  void Output(const Node& n, Scope& scope) {
    Val v = Eval(*n.expr, scope, n.line);
    std::string text = ToText(v.v);
    // Written unescaped only for a raw tag or a value a filter marked safe.
    Emit(text, !(n.raw || v.safe));
  }

  // Reads the list through Ref so a variable's list is walked in place, not copied. Null loops
  // zero times without a message; any other scalar is an error.
  void Loop(const Node& n, Scope& scope) {
    Val owned;
    const json* list = Ref(*n.expr, scope, n.line, owned);
    if (list->is_null()) return;
    if (!list->is_array() && !list->is_object()) {
      errors_.Add(n.line, "cannot loop over a " + std::string(list->type_name()));
      return;
    }
    // Each pass cuts the variable stack back to `mark` and pushes item and index again; the one
    // local `index` is reused, so its pointer stays valid through the loop. For a map the index is
    // the key.
    size_t mark = scope.vars.size();
    json index;
    size_t i = 0;
    for (auto it = list->begin(); it != list->end() && !aborted_; ++it, ++i) {
      if (!Step(n.line)) break;
      index = list->is_array() ? json(static_cast<int64_t>(i)) : json(it.key());
      scope.vars.resize(mark);
      scope.vars.emplace_back(&n.item, &*it);
      scope.vars.emplace_back(&n.index, &index);
      Run(n.body, scope);
    }
    scope.vars.resize(mark);
  }

  void Include(const Node& n, Scope& scope) {
    Val target = Eval(*n.expr, scope, n.line);
    if (!target.v.is_string()) {
      errors_.Add(n.line, "include needs a template name string");
      return;
    }
    std::string name = target.v.get<std::string>();
    // The depth check happens before any loading, so a template including itself stops at
    // max_include_depth.
    if (scope.include_depth >= limits_.max_include_depth) {
      errors_.Add(n.line, "include nested deeper than " +
                              std::to_string(limits_.max_include_depth) + ": " + name);
      return;
    }
    const Nodes* nodes = nullptr;
    std::string path;
    for (const auto& candidate : Candidates(name, scope.dir)) {
      // Each path is parsed once per render; std::map nodes never move, so the stored pointer
      // stays valid as more templates are cached.
      if (auto it = cache_.find(candidate); it != cache_.end()) {
        nodes = &it->second;
      } else if (auto text = loader_ ? loader_(candidate) : std::nullopt) {
        nodes = &cache_.emplace(candidate, ParseTemplate(*text, limits_, errors_)).first->second;
      }
      if (nodes) {
        path = candidate;
        break;
      }
    }
    if (!nodes) {
      errors_.Add(n.line, "include: template not found: " + name);
      return;
    }
    // The included template sees the outer variables and root, and resolves its own relative names
    // from its own directory.
    Scope inner{scope.root, scope.vars, DirOf(path), scope.include_depth + 1};
    json data_root;
    json data_value;
    static const std::string kData = "$data";
    // Given data, the outer variables are dropped: an object becomes the root, anything else is
    // reachable only as $data. The locals live until Run returns.
    if (n.data) {
      data_value = Eval(*n.data, scope, n.line).v;
      inner.vars.clear();
      if (data_value.is_object()) {
        inner.root = &data_value;
      } else {
        data_root = json::object();
        inner.root = &data_root;
        inner.vars.emplace_back(&kData, &data_value);
      }
    }
    Run(*nodes, inner);
  }

  // The paths an include name may refer to, in the order they are tried.
  static std::vector<std::string> Candidates(const std::string& name, const std::string& dir) {
    std::vector<std::string> raw;
    auto strip = [&](std::string_view prefix) { return name.substr(prefix.size()); };
    if (name.starts_with("__ROOT__/") || name.starts_with("__APP__/")) {
      raw.push_back("/" + strip(name.starts_with("__ROOT__/") ? "__ROOT__/" : "__APP__/"));
    } else if (name.starts_with("__DIR__/")) {
      raw.push_back(dir + "/" + strip("__DIR__/"));
    } else if (name.starts_with("/")) {
      raw.push_back(name);
    } else if (name.starts_with("./") || name.starts_with("../")) {
      raw.push_back(dir + "/" + name);
    } else {
      raw.push_back(dir + "/" + name);
      raw.push_back("/" + name);
    }
    std::vector<std::string> out;
    for (const auto& r : raw) {
      if (auto p = NormalizePath(r); p && *p != "/") out.push_back(*p);
    }
    return out;
  }

  // The value of a variable or a member/index chain without copying it;
  // other expressions are evaluated into `owned`.
  const json* Ref(const Expr& e, Scope& scope, int line, Val& owned) {
    static const json kNull;
    switch (e.kind) {
      case Expr::Kind::kVar: {
        // Searched from the innermost binding, then the root object; an unknown name yields the
        // shared static null, never a null pointer.
        for (auto it = scope.vars.rbegin(); it != scope.vars.rend(); ++it) {
          if (*it->first == e.name) return it->second;
        }
        if (scope.root->is_object()) {
          auto it = scope.root->find(e.name);
          if (it != scope.root->end()) return &*it;
        }
        return &kNull;
      }
      case Expr::Kind::kMember: {
        Val base_owned;
        const json* base = Ref(*e.args[0], scope, line, base_owned);
        const json* found = Member(*base, e.name);
        // When the base was computed into the local base_owned, a pointer into it would dangle
        // after return, so the member is copied into the caller's `owned`.
        if (base == &base_owned.v) {  // the base was computed: copy out of it
          owned.v = found ? *found : json();
          return &owned.v;
        }
        return found ? found : &kNull;
      }
      case Expr::Kind::kIndex: {
        Val base_owned;
        const json* base = Ref(*e.args[0], scope, line, base_owned);
        Val key = Eval(*e.args[1], scope, line);
        const json* found = Index(*base, key.v);
        if (base == &base_owned.v) {
          owned.v = found ? *found : json();
          return &owned.v;
        }
        return found ? found : &kNull;
      }
      default:
        owned = Eval(e, scope, line);
        return &owned.v;
    }
  }

  static const json* Member(const json& base, const std::string& name) {
    if (base.is_object()) {
      auto it = base.find(name);
      return it == base.end() ? nullptr : &*it;
    }
    // A member of a list acts as an index, so "items.0" reads the first item.
    if (base.is_array()) return Index(base, json(name));
    return nullptr;
  }

  // Map keys given as non-strings are turned to text: 1 and 1.0 both look up "1". List indexes
  // take numbers or digit strings of up to nine digits; negative, fractional, NaN or out-of-range
  // indexes give nothing. Example: "2" gives item 2, "-1" and 1.5 give nothing.
  static const json* Index(const json& base, const json& key) {
    if (base.is_object()) {
      auto it = base.find(key.is_string() ? key.get<std::string>() : ToText(key));
      return it == base.end() ? nullptr : &*it;
    }
    if (!base.is_array()) return nullptr;
    double d = -1;
    if (key.is_number()) {
      d = key.get<double>();
    } else if (key.is_string()) {
      const std::string& s = key.get_ref<const std::string&>();
      if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos) {
        d = std::stod(s);
      }
    }
    if (!(d >= 0 && d < static_cast<double>(base.size())) || d != std::trunc(d)) return nullptr;
    return &base[static_cast<size_t>(d)];
  }

  Val Eval(const Expr& e, Scope& scope, int line);
  Val Binary(const Expr& e, Scope& scope, int line);

  const TemplateLoader& loader_;
  const RenderOptions& options_;
  const RenderLimits& limits_;
  Errors& errors_;
  int64_t steps_ = 0;
  bool aborted_ = false;
  std::map<std::string, Nodes> cache_;  // included templates by path
};

// Integer numbers only; floats give nothing, which sends arithmetic to the double path.
std::optional<int64_t> AsInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

Val Renderer::Eval(const Expr& e, Scope& scope, int line) {
  // Each evaluation costs one step; after an abort every expression is null.
  if (aborted_ || !Step(line)) return {};
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      return {e.value};
    case Expr::Kind::kVar:
    case Expr::Kind::kMember:
    case Expr::Kind::kIndex: {
      Val owned;
      const json* v = Ref(e, scope, line, owned);
      // A value read in place is copied out here, so the returned Val never borrows.
      return v == &owned.v ? owned : Val{*v};
    }
    case Expr::Kind::kCall: {
      const FilterSpec* f = FindFilter(e.name);
      if (!f) {
        errors_.Add(line, "unknown filter: " + e.name);
        return {};
      }
      int n = static_cast<int>(e.args.size());
      if (n < f->min_args || n > f->max_args) {
        errors_.Add(line, e.name + ": wants " + f->signature);
        return {};
      }
      std::vector<Val> args;
      // All arguments, the piped value first, are evaluated before the filter runs.
      for (const auto& a : e.args) args.push_back(Eval(*a, scope, line));
      auto r = f->fn(args, limits_);
      if (!r) {
        errors_.Add(line, e.name + ": " + r.error());
        return {};
      }
      return *r;
    }
    case Expr::Kind::kUnary: {
      Val v = Eval(*e.args[0], scope, line);
      if (e.name == "!") return {!Truthy(v.v)};
      // The minimum int64 value is left to the double path, since its negation does not fit.
      if (auto i = AsInt(v.v); i && *i != std::numeric_limits<int64_t>::min()) return {-*i};
      if (v.v.is_number()) return {-v.v.get<double>()};
      errors_.Add(line, "operator - needs a number");
      return {};
    }
    case Expr::Kind::kTernary:
      // Only the chosen branch is evaluated.
      return Truthy(Eval(*e.args[0], scope, line).v) ? Eval(*e.args[1], scope, line)
                                                     : Eval(*e.args[2], scope, line);
    case Expr::Kind::kBinary:
      return Binary(e, scope, line);
  }
  return {};
}

Val Renderer::Binary(const Expr& e, Scope& scope, int line) {
  const std::string& op = e.name;
  Val a = Eval(*e.args[0], scope, line);
  // && and || short-circuit and return an operand itself, not a boolean: "" || "x" gives "x".
  if (op == "&&") return Truthy(a.v) ? Eval(*e.args[1], scope, line) : a;
  if (op == "||") return Truthy(a.v) ? a : Eval(*e.args[1], scope, line);
  Val b = Eval(*e.args[1], scope, line);
  if (op == "==") return {a.v == b.v};
  if (op == "!=") return {a.v != b.v};
  bool nums = a.v.is_number() && b.v.is_number();
  // Ordering works on two numbers or two strings (compared bytewise); any other mix is simply
  // false.
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    int cmp;
    if (nums) {
      double x = a.v.get<double>(), y = b.v.get<double>();
      cmp = x < y ? -1 : x > y ? 1 : 0;
    } else if (a.v.is_string() && b.v.is_string()) {
      cmp = a.v.get_ref<const std::string&>().compare(b.v.get_ref<const std::string&>());
    } else {
      return {false};
    }
    return {op == "<" ? cmp < 0 : op == "<=" ? cmp <= 0 : op == ">" ? cmp > 0 : cmp >= 0};
  }
  // With any non-number, + joins the text forms: "a" + 1 gives "a1", null + "x" gives "x". The
  // result is capped at max_string.
  if (op == "+" && !nums) {
    std::string s = ToText(a.v) + ToText(b.v);
    if (s.size() > limits_.max_string) {
      errors_.Add(line,
                  "operator +: result exceeds " + std::to_string(limits_.max_string) + " bytes");
      return {};
    }
    return {s};
  }
  if (!nums) {
    errors_.Add(line, "operator " + op + " needs numbers");
    return {};
  }
  // Integer arithmetic is kept when it cannot overflow; on overflow it falls to doubles. A divisor
  // of -1 is kept out of % and / because the minimum int64 value divided by -1 overflows; x % -1
  // is 0 anyway.
  auto x = AsInt(a.v), y = AsInt(b.v);
  if (x && y) {
    int64_t r;
    if (op == "+" && !__builtin_add_overflow(*x, *y, &r)) return {r};
    if (op == "-" && !__builtin_sub_overflow(*x, *y, &r)) return {r};
    if (op == "*" && !__builtin_mul_overflow(*x, *y, &r)) return {r};
    if ((op == "/" || op == "%") && *y == 0) {
      errors_.Add(line, "division by zero");
      return {};
    }
    if (op == "%") return {*y == -1 ? int64_t{0} : *x % *y};
    // Division stays integer only when exact: 6 / 3 gives 2, 7 / 2 gives 3.5.
    if (op == "/" && *y != -1 && *x % *y == 0) return {*x / *y};
  }
  double p = a.v.get<double>(), q = b.v.get<double>();
  // Zero is checked again for floats, since 1 / 0.0 does not take the integer path.
  if ((op == "/" || op == "%") && q == 0) {
    errors_.Add(line, "division by zero");
    return {};
  }
  double r = op == "+"   ? p + q
             : op == "-" ? p - q
             : op == "*" ? p * q
             : op == "/" ? p / q
                         : std::fmod(p, q);
  return {r};
}

}  // namespace

// Parse and render share one Errors list; any exception thrown on the way discards the partial
// output and keeps the messages gathered so far.
RenderOutput Render(const std::string& source, const std::string& name, const nlohmann::json& data,
                    const TemplateLoader& loader, const RenderOptions& options) {
  const RenderLimits& limits = options.limits;
  Errors errors(limits.max_errors);
  try {
    Nodes nodes = ParseTemplate(source, limits, errors);
    Renderer r(loader, options, errors);
    // A name that climbs above the root is rendered as if at the root.
    std::string path = NormalizePath("/" + name).value_or("/");
    json empty = json::object();
    Scope scope{&data, {}, DirOf(path), 0};
    static const std::string kData = "$data";
    // Non-object data becomes $data under an empty root, as in Include.
    if (!data.is_object()) {
      scope.root = &empty;
      scope.vars.emplace_back(&kData, &data);
    }
    r.Run(nodes, scope);
    return {std::move(r.out), errors.Joined()};
  } catch (const std::exception& e) {
    errors.Add(0, std::string("render failed: ") + e.what());
    return {"", errors.Joined()};
  }
}

}  // namespace korvi::dev
