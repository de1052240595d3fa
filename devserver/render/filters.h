// Internal to the renderer: the built-in filters (also callable as functions:
// `x | upper` and `upper(x)` are the same), one table that the evaluator and
// api/config both read. Constant data; safe on any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/options.h"
#include "render/value.h"

namespace korvi::dev::tpl {

struct FilterSpec {
  const char* name;
  int minArgs, maxArgs;  // counting the piped value
  const char* signature;
  const char* description;
  // Returns the result, or an error message.
  std::function<std::expected<Val, std::string>(std::vector<Val>&, const RenderLimits&)> fn;
};

const std::vector<FilterSpec>& Filters();
const FilterSpec* FindFilter(std::string_view name);

}  // namespace korvi::dev::tpl
