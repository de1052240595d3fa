// Expression evaluation: variables, member and index access, filters and
// functions, operators, under the step and string caps; and the meter that
// charges every step.
#include "render/eval.h"

#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "render/filters.h"

namespace korvi::dev::tpl {

namespace {

// Filters that look at a list or map only as a whole (its length, whether it
// is empty), not at its items.
bool ReadsItems(std::string_view filter) { return filter != "len" && filter != "default"; }

// Only JSON integers count, so a double such as 2.0 gives nullopt and Binary then takes the
// floating path for it.
std::optional<int64_t> AsInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Objects are looked up by the key's text. Arrays take a whole, in-range number, or a string of
// one to nine digits: "02" picks item 2, while "-1", "1.5" or an out-of-range key gives nullptr.
const json* Index(const json& base, const json& key) {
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
    // Nine digits at most stays far below 2^53, so stod converts the string exactly.
    if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos) {
      d = std::stod(s);
    }
  }
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(d >= 0 && d < static_cast<double>(base.size())) || d != std::trunc(d)) return nullptr;
  return &base[static_cast<size_t>(d)];
}

// On an array, the member name is tried as an index, so a name made of digits reads that item.
const json* Member(const json& base, const std::string& name) {
  if (base.is_object()) {
    auto it = base.find(name);
    return it == base.end() ? nullptr : &*it;
  }
  if (base.is_array()) return Index(base, json(name));
  return nullptr;
}

}  // namespace

// Variables and member/index chains return pointers into the root data or the variable bindings,
// without copying. The result is copied into `owned` only when the chain starts from a computed
// value.
const json* Evaluator::Ref(const Expr& e, Scope& scope, int line, Val& owned) {
  static const json kNull;
  switch (e.kind) {
    case Expr::Kind::kVar: {
      // The search runs innermost first, so a loop variable shadows an outer one and any root key
      // of the same name.
      for (auto it = scope.vars.rbegin(); it != scope.vars.rend(); ++it) {
        if (*it->first == e.name) return it->second;
      }
      if (scope.root->is_object()) {
        auto it = scope.root->find(e.name);
        if (it != scope.root->end()) return &*it;
      }
      // An unknown name yields a shared static null, not an error.
      return &kNull;
    }
    case Expr::Kind::kMember: {
      Val base_owned;
      const json* base = Ref(*e.args[0], scope, line, base_owned);
      // The check runs only while some value is watched, so renders without element data skip the
      // map lookup.
      if (!elementValues_.empty()) CheckField(base, e.name, line);
      const json* found = Member(*base, e.name);
      // base_owned dies when this returns, so a pointer into it cannot be handed back.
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
      const json* found = Index(*base, key.get());
      if (base == &base_owned.v) {
        owned.v = found ? *found : json();
        return &owned.v;
      }
      return found ? found : &kNull;
    }
    default:
      // Any other kind is evaluated in full, and the pointer returned points into `owned`, so the
      // caller must keep `owned` alive while using it.
      owned = Eval(e, scope, line);
      return &owned.get();
  }
}

// A member that the metadata of the element whose data `base` is does not list.
void Evaluator::CheckField(const json* base, const std::string& name, int line) {
  // Values are matched by address, so only the exact json registered with WatchFields is checked,
  // not a copy of it.
  auto it = elementValues_.find(base);
  if (it == elementValues_.end()) return;
  std::string listed;
  for (const auto& f : it->second->fields) {
    if (name == f.name) return;
    listed += std::string(listed.empty() ? "" : ", ") + f.name;
  }
  // The message lists the element's fields in table order, to show the names that are available.
  errors_.Add(line, "<" + std::string(it->second->name) + ">: field " + name +
                        " is not one of its fields (" + listed + ")");
}

Val Evaluator::Eval(const Expr& e, Scope& scope, int line) {
  // Every expression costs one step up front; once the render has stopped, each evaluation returns
  // an empty Val.
  if (stopped_ || !Step(line)) return {};
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      return {e.value};
    case Expr::Kind::kVar:
    case Expr::Kind::kMember:
    case Expr::Kind::kIndex: {
      Val owned;
      const json* v = Ref(e, scope, line, owned);
      // A computed value is returned whole; otherwise the Val holds the pointer to the found value
      // instead of a copy.
      if (v == &owned.v) return owned;
      return Val{json(), false, v};
    }
    case Expr::Kind::kCall: {
      const FilterSpec* f = FindFilter(e.name);
      if (!f) {
        errors_.Add(line, "unknown filter or function: " + e.name);
        return {};
      }
      int n = static_cast<int>(e.args.size());
      if (n < f->minArgs || n > f->maxArgs) {
        errors_.Add(line, e.name + ": wants " + f->signature);
        return {};
      }
      std::vector<Val> args;
      // Work is 1 plus the size of every string argument, and of every list or map argument unless
      // the filter is len or default. The result's size is charged after the call.
      int64_t work = 1;
      for (const auto& a : e.args) {
        args.push_back(Eval(*a, scope, line));
        const json& v = args.back().get();
        if (v.is_string() || ReadsItems(f->name)) work += SizeOf(v);
      }
      if (!Step(line, work)) return {};
      auto r = f->fn(args, limits_);
      if (!r) {
        errors_.Add(line, e.name + ": " + r.error());
        return {};
      }
      if (!Step(line, SizeOf(r->get()))) return {};
      return *r;
    }
    case Expr::Kind::kUnary: {
      Val val = Eval(*e.args[0], scope, line);
      const json& v = val.get();
      if (e.name == "!") return {!Truthy(v)};
      // Negating INT64_MIN does not fit in int64_t, so that value falls through to the double
      // negation below.
      if (auto i = AsInt(v); i && *i != std::numeric_limits<int64_t>::min()) return {-*i};
      if (v.is_number()) return {-v.get<double>()};
      errors_.Add(line, "operator - needs a number");
      return {};
    }
    case Expr::Kind::kTernary:
      // Only the chosen branch is evaluated, so the other branch costs no steps and reports no
      // errors.
      return Truthy(Eval(*e.args[0], scope, line).get()) ? Eval(*e.args[1], scope, line)
                                                         : Eval(*e.args[2], scope, line);
    case Expr::Kind::kBinary:
      return Binary(e, scope, line);
    case Expr::Kind::kConcat: {
      std::string text;
      for (const auto& a : e.args) {
        text += ToText(Eval(*a, scope, line).get());
        // The running length is charged after each part, so parts of 3, 4 and 5 bytes cost 3 + 7 +
        // 12 = 22 units.
        if (!Step(line, static_cast<int64_t>(text.size()))) return {};
        if (text.size() > limits_.maxString) {
          errors_.Add(line,
                      "attribute value exceeds " + std::to_string(limits_.maxString) + " bytes");
          return {};
        }
      }
      return {text};
    }
  }
  return {};
}

Val Evaluator::Binary(const Expr& e, Scope& scope, int line) {
  const std::string& op = e.name;
  Val av = Eval(*e.args[0], scope, line);
  // && and || short-circuit and return an operand itself, not a boolean: null || "x" gives "x".
  if (op == "&&") return Truthy(av.get()) ? Eval(*e.args[1], scope, line) : av;
  if (op == "||") return Truthy(av.get()) ? av : Eval(*e.args[1], scope, line);
  Val bv = Eval(*e.args[1], scope, line);
  const json &a = av.get(), &b = bv.get();
  if (op == "==" || op == "!=") {
    // Equality compares whole values, so it is charged the size of both sides.
    if (!Step(line, SizeOf(a) + SizeOf(b))) return {};
    return {(a == b) == (op == "==")};
  }
  bool nums = a.is_number() && b.is_number();
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    int cmp;
    if (nums) {
      double x = a.get<double>(), y = b.get<double>();
      cmp = x < y ? -1 : x > y ? 1 : 0;
    } else if (a.is_string() && b.is_string()) {
      // Strings compare byte by byte.
      cmp = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    } else {
      // Mixed or unordered types make every ordering operator false, not an error.
      return {false};
    }
    return {op == "<" ? cmp < 0 : op == "<=" ? cmp <= 0 : op == ">" ? cmp > 0 : cmp >= 0};
  }
  // + with a side that is not a number concatenates the text forms of both sides.
  if (op == "+" && !nums) {
    std::string s = ToText(a) + ToText(b);
    if (!Step(line, static_cast<int64_t>(s.size()))) return {};
    if (s.size() > limits_.maxString) {
      errors_.Add(line,
                  "operator +: result exceeds " + std::to_string(limits_.maxString) + " bytes");
      return {};
    }
    return {s};
  }
  if (!nums) {
    errors_.Add(line, "operator " + op + " needs numbers");
    return {};
  }
  auto x = AsInt(a), y = AsInt(b);
  if (x && y) {
    int64_t r;
    // Integer results stay integers unless they overflow. An overflowing result, such as INT64_MAX
    // + 1, falls through to the double path below.
    if (op == "+" && !__builtin_add_overflow(*x, *y, &r)) return {r};
    if (op == "-" && !__builtin_sub_overflow(*x, *y, &r)) return {r};
    if (op == "*" && !__builtin_mul_overflow(*x, *y, &r)) return {r};
    if ((op == "/" || op == "%") && *y == 0) {
      errors_.Add(line, "division by zero");
      return {};
    }
    // x % -1 is 0 for every x. Answering it here avoids evaluating INT64_MIN % -1, which is
    // undefined.
    if (op == "%") return {*y == -1 ? int64_t{0} : *x % *y};
    // Division stays integral only when exact: 6 / 3 gives 2, but 7 / 2 falls through and gives
    // 3.5. A divisor of -1 always takes the double path.
    if (op == "/" && *y != -1 && *x % *y == 0) return {*x / *y};
  }
  double p = a.get<double>(), q = b.get<double>();
  // This path is reached by doubles, overflowed integers and inexact divisions. The zero check
  // here covers double divisors such as 0.0.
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

// Nothing clears stopped_ again, so every later Step and Eval returns at once.
void Evaluator::Stop(int line, const std::string& why) {
  errors_.Add(line, "render stopped: " + why);
  stopped_ = true;
}

// Steps accumulate over the whole render. The clock and the cancel flag are read only once steps_
// reaches nextCheck_. Because nextCheck_ starts at 0, the first call reads them, and later reads
// come at least 4096 units apart.
bool Evaluator::Step(int line, int64_t units) {
  // How many units of work pass between two looks at the clock.
  constexpr int64_t kCheckEvery = 4096;
  if (stopped_) return false;
  steps_ += units;
  // The step cap is checked on every call; time and cancellation are checked only at the
  // checkpoints.
  if (steps_ > limits_.maxSteps) {
    Stop(line, "more than " + std::to_string(limits_.maxSteps) + " steps");
  } else if (steps_ >= nextCheck_) {
    nextCheck_ = steps_ + kCheckEvery;
    if (options_.cancel && options_.cancel->load(std::memory_order_relaxed)) {
      Stop(line, "the server is stopping");
    } else if (std::chrono::steady_clock::now() - started_ >= limits_.maxTime) {
      Stop(line, "took longer than " + std::to_string(limits_.maxTime.count()) + " ms");
    }
  }
  return !stopped_;
}

}  // namespace korvi::dev::tpl
