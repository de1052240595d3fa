// The loader and the element data of a tenant's render, both over the store.
#include "tenant_render.h"

#include <algorithm>

#include "element_data.h"
#include "http_common.h"

namespace korvi::dev {

RenderOutput RenderTenantTemplate(const Context& ctx, const std::string& tenant,
                                  const std::string& source, const std::string& name,
                                  const nlohmann::json& data, RenderOptions options,
                                  std::vector<std::string>* used) {
  TemplateLoader loader = [&](const std::string& path) -> std::optional<std::string> {
    // Each path is recorded at most once, in the order the render first asks for it, so a template
    // loaded again adds nothing.
    if (used && std::find(used->begin(), used->end(), path) == used->end()) used->push_back(path);
    auto t = ctx.db.Template(tenant, path);
    return t ? *t : std::nullopt;
  };
  // The limits, the cancel flag and the element data are set here over whatever the caller passed,
  // so only the rest of `options`, such as the placeholder prefixes, comes from the caller.
  options.limits = ctx.options.renderLimits;
  options.cancel = ctx.stopping;
  options.elements = StoreElementData(ctx.db, tenant);
  return Render(source, name, data, loader, options);
}

}  // namespace korvi::dev
