// The facts of the Model Context Protocol that the server's parts share: the
// revisions it serves, the logging levels, the error codes beyond JSON-RPC's
// own (jsonrpc.h), the fixed limits of a message beside the configurable
// ones (ServeLimits, HttpOptions), and the flags of a row of the method
// table.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json.h"

namespace korvi::mcp {

// The revision served statelessly: a request whose _meta names it.
inline constexpr std::string_view kModernRevision = "2026-07-28";
// A revision that "initialize" may settle, and what it allows.
struct LegacyRevision {
  std::string_view name;
  bool batches;          // a JSON array of messages is served as a batch
  bool nullId;           // an error reply whose id could not be read has "id": null
  bool progressMessage;  // progress notifications may carry a message
};
// Newest first; the newest is the answer to an unknown one.
inline constexpr LegacyRevision kLegacyRevisions[] = {
    {"2025-11-25", false, false, true},
    {"2025-06-18", false, true, true},
    {"2025-03-26", true, true, true},
    {"2024-11-05", false, true, false},
};
inline constexpr std::string_view kLatestLegacyRevision = kLegacyRevisions[0].name;

// The legacy revision of that name, or null.
constexpr const LegacyRevision* FindLegacyRevision(std::string_view name) {
  for (const LegacyRevision& r : kLegacyRevisions) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The logging levels, least severe first.
inline constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                                  "error", "critical", "alert",  "emergency"};

// Error codes.
inline constexpr int kUnsupportedVersion = -32022;  // a modern request names another revision
inline constexpr int kHeaderMismatch = -32020;      // an HTTP header contradicts the body
inline constexpr int kServerError = -32000;         // a refusal by the HTTP transport

// A message line of at most 64 MiB; nesting of at most 1000 levels.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;
inline constexpr std::size_t kMaxNesting = json::kMaxDepth;

// The flags of a row of the method table.
enum MethodFlag : unsigned {
  kLegacy = 1u << 0,  // served in the legacy era (after "initialize")
  kModern = 1u << 1,  // served in the modern era
  kBothEras = kLegacy | kModern,
  kBeforeInitialize = 1u << 2,  // legacy: served before "initialize"
  kNeedsParams = 1u << 3,       // a request without params is refused
  kCacheable = 1u << 4,         // modern: the result carries the cache hints
  kByToolKind = 1u << 5,        // a call of a network tool runs on the network workers
};

}  // namespace korvi::mcp
