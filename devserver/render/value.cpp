// Truth, text and compact JSON of values, and the work of reading them.
#include "render/value.h"

#include <cmath>
#include <utility>
#include <vector>

namespace korvi::dev::tpl {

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
      // Arrays and objects count as true only when they hold something: [] and {} are false, while
      // [0] is true.
      return !v.empty();
  }
}

std::string ToText(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
    case json::value_t::object: {
      std::string out;
      AppendJson(out, v);
      return out;
    }
    case json::value_t::null:
      return "";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      // Whole floats under 1e15 in magnitude print with no fraction, so 3.0 gives "3". The bound
      // keeps the int64_t cast in range; larger values fall through to dump.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
      return v.dump();
    }
    default:
      // Booleans print as true or false, and integers of either sign print in decimal.
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

void AppendJson(std::string& out, const json& v) {
  struct Open {
    json::const_iterator at, end;
    bool object, first;
  };
  // A stack of open containers takes the place of recursion, so deeply nested input cannot use up
  // the call stack. Each entry keeps its next child, its end, its kind, and whether a comma must
  // come before the next child.
  std::vector<Open> open;
  const json* next = &v;
  for (;;) {
    if (next) {
      if (!next->is_structured()) {
        out += next->dump(-1, ' ', false, json::error_handler_t::replace);
      } else if (next->empty()) {
        out += next->is_array() ? "[]" : "{}";
      } else {
        out += next->is_array() ? '[' : '{';
        open.push_back(Open{next->cbegin(), next->cend(), next->is_object(), true});
      }
      next = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    // A finished container is closed and popped. The loop then continues with its parent and reads
    // no new value.
    if (top.at == top.end) {
      out += top.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.object) {
      // Keys are wrapped in json so they get the same quoting, escaping and UTF-8 replacement as
      // string values.
      out += json(top.at.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ':';
    }
    next = &*top.at;
    ++top.at;
  }
}

bool NestsDeeperThan(const json& v, int depth) {
  std::vector<std::pair<const json*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, level] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    // A container found at level L reaches L+1 levels. With depth 1, [[1]] pushes the inner array
    // at level 1, and 1+1 > 1 returns true.
    if (level + 1 > depth) return true;
    for (const auto& child : *at) {
      // Only child containers are pushed, because scalars add no level.
      if (child.is_structured()) todo.emplace_back(&child, level + 1);
    }
  }
  return false;
}

int64_t SizeOf(const json& v) {
  if (v.is_string()) return static_cast<int64_t>(v.get_ref<const std::string&>().size());
  if (v.is_structured()) return static_cast<int64_t>(v.size());
  return 1;
}

}  // namespace korvi::dev::tpl
