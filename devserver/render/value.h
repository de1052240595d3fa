// Internal to the renderer: a value during rendering and what the language
// does with values (truth, text, compact JSON, the work of reading one).
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace korvi::dev::tpl {

using nlohmann::json;

// `safe` marks HTML that is written without escaping. A variable or member is
// read in place (`ref`), not copied; it outlives the expression that reads it.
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
// Whether `v` nests arrays and objects more than `depth` levels deep (a
// scalar is 0 levels, [] and [1] are 1), found without recursion.
bool NestsDeeperThan(const json& v, int depth);
// The work of reading a value: the length of a string, the items of a list
// or map, 1 for anything else.
int64_t SizeOf(const json& v);

}  // namespace korvi::dev::tpl
