// The preview renderer behind api/render: a subset of the template language
// (output with escaping, raw output, comments, expressions with filters,
// if/each/for blocks, include of uploaded templates). What it does not
// support is named in the error text while the rest still renders. Hostile
// input cannot crash it or make it loop: nesting, output, steps and repeat
// results are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvi::dev {

struct RenderLimits {
  size_t max_output = 8u << 20;  // bytes of rendered HTML
  size_t max_string = 1u << 20;  // bytes of one string built by a filter (repeat, replace, join)
  size_t max_list = 100000;      // elements of a list built by split
  int max_depth = 64;            // block and expression nesting
  int max_include_depth = 8;
  int64_t max_steps = 2000000;  // evaluation steps of one render
  size_t max_errors = 20;
};

// Loads an uploaded template by its normalised path ("/partials/a.tpl").
using TemplateLoader = std::function<std::optional<std::string>(const std::string& path)>;

struct RenderOutput {
  std::string html;
  std::string error;  // "; "-joined messages, empty when none
};

// Renders `source`; `name` is the template's own path (relative includes start
// from its directory), `data` the root scope.
RenderOutput Render(const std::string& source, const std::string& name, const nlohmann::json& data,
                    const TemplateLoader& loader, const RenderLimits& limits = {});

// Engine metadata served by api/config: custom elements and filters.
nlohmann::ordered_json EngineConfig();

}  // namespace korvi::dev
