// The modern protocol era: the per-request _meta (protocol version, client
// capabilities, log level), server/discover, the members every modern result
// carries (resultType, the server's identity, cache hints) and the held
// subscriptions/listen request.
#include <string>
#include <string_view>
#include <utility>

#include "mcp/internal.h"

namespace korvi::mcp {
namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";

// Our lists and identity change only with the program itself: an hour bounds
// how long a client goes on with an old list after an upgrade, and spares it
// a fetch per conversation.
constexpr std::int64_t kTtlMs = 3600000;

json::Ordered ServerInfo(const Implementation& impl) {
  json::Ordered info = {{"name", impl.name}};
  if (!impl.title.empty()) info["title"] = impl.title;
  info["version"] = impl.version;
  return info;
}

}  // namespace

const json::Value* ModernMeta(const json::Value& params) {
  if (!params.is_object()) return nullptr;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  if (!meta->contains(kVersionKey)) return nullptr;
  return &*meta;
}

std::optional<RpcError> McpServer::Impl::CheckModernMeta(const json::Value& meta) const {
  const json::Value& version = meta[kVersionKey];
  if (!version.is_string()) {
    return RpcError{kInvalidParams,
                    "invalid params: _meta[\"io.modelcontextprotocol/protocolVersion\"] must be "
                    "a string"};
  }
  const std::string& v = version.get_ref<const std::string&>();
  if (v != kModernRevision) {
    // A legacy version is chosen through "initialize", not per request. The
    // version asked for is echoed as other input is, cut when long.
    return RpcError{
        kUnsupportedVersion, "Unsupported protocol version",
        json::Ordered{{"supported", {kModernRevision}}, {"requested", json::Excerpt(v)}}};
  }
  auto caps = meta.find(kCapabilitiesKey);
  if (caps == meta.end() || !caps->is_object()) {
    return RpcError{
        kInvalidParams,
        "invalid params: missing _meta[\"io.modelcontextprotocol/clientCapabilities\"]"};
  }
  if (auto level = meta.find(kLogLevelKey); level != meta.end()) {
    bool known = false;
    if (level->is_string()) {
      for (std::string_view l : kLogLevels)
        known = known || level->get_ref<const std::string&>() == l;
    }
    if (!known) return RpcError{kInvalidParams, "invalid params: unknown logging level"};
  }
  return std::nullopt;
}

RpcResult McpServer::Impl::Discover() const {
  // Legacy revisions are served through "initialize" only.
  json::Ordered versions = json::Ordered::array({kModernRevision});
  for (const LegacyRevision& r : kLegacyRevisions) versions.push_back(r.name);
  json::Ordered result = {
      {"supportedVersions", std::move(versions)},
      {"capabilities", {{"prompts", {{"listChanged", true}}}, {"tools", {{"listChanged", true}}}}},
  };
  if (!instructions.empty()) result["instructions"] = instructions;
  return result;
}

void McpServer::Impl::Decorate(json::Ordered& result, bool cacheable) const {
  if (cacheable) {
    result["ttlMs"] = kTtlMs;
    result["cacheScope"] = "public";  // the same for every caller
  }
  result["resultType"] = "complete";
  result["_meta"] = {{"io.modelcontextprotocol/serverInfo", ServerInfo(identity)}};
}

void McpServer::Impl::SetIdentity(Implementation id) {
  identity = std::move(id);
  modernTail = ",\"resultType\":\"complete\",\"_meta\":";
  modernTail +=
      json::Write(json::Ordered{{"io.modelcontextprotocol/serverInfo", ServerInfo(identity)}});
}

void McpServer::Impl::Listen(rpc::Responder& r, const json::Value& params) {
  auto filter = params.find("notifications");
  if (filter == params.end() || !filter->is_object()) {
    r.Fail({kInvalidParams, "invalid params: missing notifications"});
    return;
  }
  // The tool and prompt lists never change while the process runs: those
  // two are honoured (nothing will come); there are no resources.
  json::Ordered agreed = json::Ordered::object();
  for (std::string_view kind : {"promptsListChanged", "toolsListChanged"}) {
    auto want = filter->find(kind);
    if (want != filter->end() && want->is_boolean() && want->get<bool>()) agreed[kind] = true;
  }
  r.Notify("notifications/subscriptions/acknowledged", [&](json::Out& o) {
    o.Put("{\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":");
    o.Put(r.Id());
    o.Put("},\"notifications\":");
    json::WriteTo(o, agreed, 0);
    o.Put('}');
  });
}

}  // namespace korvi::mcp
