// The preview renderer behind api/render and the site pages: the whole
// template language (output with escaping, comments, expressions with
// filters, if/each/for, include, extends/block/parent and their tag forms,
// custom elements fed from the tenant's store, the __APP__/__ROOT__/__DIR__
// placeholders, completion of whole documents). Forbidden constructs are
// reported in `error` with their line while the rest still renders. Hostile
// input cannot crash it or make it loop: nesting, output, steps and built
// strings are capped.
// Thread-safety: Render keeps no state between calls; it may run on many
// threads at once (the store serialises its own access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvi::dev {

class Db;

struct RenderLimits {
  size_t max_output = 8u << 20;  // bytes of rendered HTML
  size_t max_string = 1u << 20;  // bytes of one string built by a filter (repeat, replace, join)
  size_t max_list = 100000;      // elements of a list built by split
  int max_depth = 64;            // block and expression nesting
  int max_include_depth = 8;     // include, extends and custom element nesting
  int64_t max_steps = 2000000;   // evaluation steps of one render
  int64_t max_element_calls = 1000;  // custom elements read from the store
  size_t max_errors = 20;
};

// Loads a pushed template by its normalised name ("/partials/a.tpl").
using TemplateLoader = std::function<std::optional<std::string>(const std::string& path)>;

struct RenderOptions {
  // URL prefixes the placeholders become: __APP__ is `app_prefix`, __ROOT__
  // is `root_prefix`, __DIR__ is `root_prefix` followed by the directory of
  // the template being rendered ("/templates/partials").
  std::string app_prefix = "";
  std::string root_prefix = "/templates";
  // The store the custom elements read, as the given tenant; null renders
  // every custom element empty with a warning.
  Db* db = nullptr;
  std::string tenant;
  RenderLimits limits;
};

struct RenderOutput {
  std::string html;
  std::string error;  // "; "-joined messages, empty when none
};

// Renders `source`, the template named `name` (references relative to "./"
// start from its directory; empty is the root), with `data` as the root
// scope; other templates come from `loader`.
RenderOutput Render(const std::string& source, const std::string& name, const nlohmann::json& data,
                    const TemplateLoader& loader, const RenderOptions& options = {});

// Engine metadata served by api/config: custom elements and filters.
nlohmann::ordered_json EngineConfig();

}  // namespace korvi::dev
