// The renderer's entry: parse, run, complete the document, and say how it
// went; and the engine metadata.
#include "render/render.h"

#include <exception>

#include "render/document.h"
#include "render/elements.h"
#include "render/errors.h"
#include "render/filters.h"
#include "render/parse.h"
#include "render/run.h"
#include "render/text.h"

namespace korvi::dev {
namespace {

RenderOutput Finish(std::string html, const tpl::Errors& errors, RenderStatus status) {
  // A clean run that still collected messages is reported as kWarnings; stopped and failed
  // statuses are kept as given.
  if (status == RenderStatus::kOk && !errors.empty()) status = RenderStatus::kWarnings;
  return {std::move(html), errors.Joined(), errors.List(), status};
}

}  // namespace

bool NestsDeeperThan(const nlohmann::json& value, int depth) {
  return tpl::NestsDeeperThan(value, depth);
}

RenderOutput Render(const std::string& source, const std::string& name, const nlohmann::json& data,
                    const TemplateLoader& loader, const RenderOptions& options) {
  using namespace tpl;
  const RenderLimits& limits = options.limits;
  // Every later stage adds to this one capped collection.
  Errors errors(limits.maxErrors);
  // Checked before parsing, so over-deep data yields an empty page with kFailed.
  if (tpl::NestsDeeperThan(data, limits.maxDataDepth)) {
    errors.Add(0, "data nests deeper than " + std::to_string(limits.maxDataDepth) + " levels");
    return Finish("", errors, RenderStatus::kFailed);
  }
  try {
    // Parse errors land in `errors` while the nodes that did parse still run.
    Nodes nodes = ParseTemplate(source, limits, errors);
    Runner runner(loader, options, errors);
    // The name becomes an absolute normalized path: "page.tpl" gives "/page.tpl", an empty name
    // gives "/", and a name that fails to normalize falls back to "/".
    runner.Page(std::move(nodes), NormalizePath("/" + name).value_or("/"), data);
    std::string html = CompleteDocument(std::move(runner.out));
    // Stopped is tested first, so a render that both stopped and failed reports kStopped.
    RenderStatus status = runner.Stopped()  ? RenderStatus::kStopped
                          : runner.Failed() ? RenderStatus::kFailed
                                            : RenderStatus::kOk;
    return Finish(std::move(html), errors, status);
  } catch (const std::exception& e) {
    // Any exception thrown while parsing or running discards the partial output and yields kFailed
    // with the message.
    errors.Add(0, std::string("render failed: ") + e.what());
    return Finish("", errors, RenderStatus::kFailed);
  }
}

nlohmann::ordered_json EngineConfig() {
  using Ordered = nlohmann::ordered_json;
  Ordered elements = Ordered::array();
  for (const auto& e : Elements()) {
    Ordered attrs = Ordered::array(), fields = Ordered::array();
    for (const auto& a : e.attrs) {
      attrs.push_back(
          Ordered{{"name", a.name}, {"description", a.description}, {"required", a.required}});
    }
    for (const auto& f : e.fields) {
      fields.push_back(Ordered{{"name", f.name}, {"type", f.type}, {"description", f.description}});
    }
    elements.push_back(Ordered{{"name", e.name},
                               {"description", e.description},
                               {"method", e.method},
                               {"returns", e.returnsList ? "list" : "object"},
                               {"attrs", std::move(attrs)},
                               {"fields", std::move(fields)}});
  }
  Ordered filters = Ordered::array();
  for (const auto& f : tpl::Filters()) {
    filters.push_back(
        Ordered{{"name", f.name}, {"signature", f.signature}, {"description", f.description}});
  }
  return Ordered{
      {"engine", Ordered{{"name", "plenora"}, {"server", "korvi-devserver"}, {"version", "0.1.0"}}},
      {"elements", elements},
      {"filters", filters}};
}

}  // namespace korvi::dev
