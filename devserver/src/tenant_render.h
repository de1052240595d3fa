// One render of a tenant's template as the stand-in does it for api/render
// and the site pages: other templates and the custom elements' data come
// from the tenant's store, under the server's render limits, stopping when
// the server stops. Safe on any thread (the store serialises its own access).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/render.h"

namespace korvi::dev {

struct Context;

// Renders `source` (the template `name`) with `data` as `tenant`; `options`
// gives the placeholder prefixes. Every template name the render asked for
// is added to `used` when given.
RenderOutput RenderTenantTemplate(const Context& ctx, const std::string& tenant,
                                  const std::string& source, const std::string& name,
                                  const nlohmann::json& data, RenderOptions options = {},
                                  std::vector<std::string>* used = nullptr);

}  // namespace korvi::dev
