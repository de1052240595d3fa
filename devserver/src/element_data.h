// The data behind the template language's custom elements, read from the
// store as one tenant: the provider the renderer is given
// (RenderOptions::elements), and the detail page path of a record.
// Thread-safety: the provider may be called from many renders at once (the
// store serialises its own access).
#pragma once

#include <string>
#include <string_view>

#include "render/options.h"

namespace korvi::dev {

class Db;

// The custom elements' data as `tenant` sees it in `db`, which must outlive
// the provider.
ElementData StoreElementData(Db& db, std::string tenant);

// The detail page path of a content record: "/content/" and the id as one
// path segment (characters outside A-Z a-z 0-9 - . _ ~ percent-escaped).
std::string DetailPath(std::string_view id);

}  // namespace korvi::dev
