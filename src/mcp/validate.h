// Validation of tool arguments against the input schemas that records
// produce (object, properties, required, additionalProperties false, string,
// boolean, integer, ["null", X] type pairs, arrays with items, the empty
// schema). Reasons read "validating <where>: <what>", for example
// `validating root: required: missing properties: ["path"]`.
#pragma once

#include <string>

#include "base/result.h"
#include "json/json.h"

namespace korvi::mcp {

Result<void> Validate(const json::Ordered& schema, const json::Value& value);

}  // namespace korvi::mcp
