// The preview renderer behind api/render and the site pages: the whole
// template language (output with escaping, comments, expressions with
// filters, if/each/for, include, extends/block/parent and their tag forms,
// custom elements fed from the tenant's store, the __APP__/__ROOT__/__DIR__
// placeholders, completion of whole documents). Forbidden constructs are
// reported in `error` with their line while the rest still renders. Hostile
// input cannot crash it or make it loop: nesting of templates and data,
// output, work (charged by the size of what is read and built), built strings
// and wall-clock time are capped; printing values uses no recursion.
// Thread-safety: Render keeps no state between calls; it may run on many
// threads at once (the store serialises its own access).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  int max_data_depth = 400;                  // nesting of the data a render is given
  std::chrono::milliseconds max_time{5000};  // wall-clock time of one render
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
  // When it turns true, a render in progress stops (the server is stopping).
  const std::atomic<bool>* cancel = nullptr;
};

struct RenderOutput {
  std::string html;
  std::string error;                  // "; "-joined messages, empty when none
  std::vector<std::string> messages;  // the same messages one by one
};

// Whether `value` nests arrays and objects more than `depth` levels deep
// (a scalar is 0 levels, [] and [1] are 1). Uses no recursion.
bool NestsDeeperThan(const nlohmann::json& value, int depth);

// Renders `source`, the template named `name` (references relative to "./"
// start from its directory; empty is the root), with `data` as the root
// scope; other templates come from `loader`. Data nested deeper than the
// limit is refused with a message and nothing rendered.
RenderOutput Render(const std::string& source, const std::string& name, const nlohmann::json& data,
                    const TemplateLoader& loader, const RenderOptions& options = {});

// Engine metadata served by api/config: custom elements and filters.
nlohmann::ordered_json EngineConfig();

}  // namespace korvi::dev
