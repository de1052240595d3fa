// The demo site: a two-level category tree with custom fields, a few tags and
// content records. Seeding a tenant that already has categories does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "db.h"

namespace korvi::dev {

// Returns whether anything was added.
Outcome<bool> SeedDemo(Db& db, const std::string& tenant, int64_t now);

}  // namespace korvi::dev
