// The preview renderer behind api/render and the site pages: the whole
// template language (output with escaping, comments, expressions with
// filters, if/each/for, include, extends/block/parent and their tag forms,
// custom elements fed by a data provider, the __APP__/__ROOT__/__DIR__
// placeholders, completion of whole documents). Forbidden constructs are
// reported with their line while the rest still renders. Hostile input
// cannot crash it or make it loop: nesting of templates and data, output,
// work (charged by the size of what is read and built), built strings and
// wall-clock time are capped; printing values uses no recursion.
// The stages import only downward: lex, parse (into ast), eval (with
// filters), run, document; this entry ties them together.
// Thread-safety: Render keeps no state between calls; it may run on many
// threads at once (the loader and the data provider must allow that).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/options.h"

namespace korvi::dev {

enum class RenderStatus {
  kOk,        // rendered, no messages
  kWarnings,  // rendered, with messages beside the page
  kStopped,   // stopped at a limit or cancelled: the page is cut short
  kFailed,    // no page: the data was refused, a layout chain ran in a circle, or the render broke
};

struct RenderOutput {
  std::string html;
  std::string error;                  // "; "-joined messages, empty when none
  std::vector<std::string> messages;  // the same messages one by one
  RenderStatus status = RenderStatus::kOk;
  // Stopped or failed: there is no whole page to show.
  bool Incomplete() const {
    return status == RenderStatus::kStopped || status == RenderStatus::kFailed;
  }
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
