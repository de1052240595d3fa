// The content API: categories, tags and content records, under
// "/api/tenant/v1" for login tokens and "/api/mcp/v1" for credentials.
#include "content.h"
#include "http_common.h"

namespace korvi::dev {
namespace {

// Read from the store on every DELETE request, so switching the setting takes effect without
// registering routes again; while it is off, the reply is a 403 naming this key.
constexpr const char* kDeleteSetting = "mcp.content.delete_enable";

// Both name and slug must pass the string-member check before the store is asked; the first one
// that fails gives the error, and the store's result or failure is returned as it stands.
Outcome<json> CreateTag(const Context& ctx, const Caller& caller, const Request& req) {
  auto body = JsonObjectBody(req);
  if (!body) return std::unexpected(body.error());
  auto name = StringMember(*body, "name");
  if (!name) return std::unexpected(name.error());
  auto slug = StringMember(*body, "slug");
  if (!slug) return std::unexpected(slug.error());
  return ctx.db.EnsureTag(caller.tenant, *name, *slug);
}

// Stored fields nest no deeper than the renderer takes data.
Outcome<ContentInput> ContentBody(const Context& ctx, const Request& req) {
  auto body = JsonObjectBody(req);
  if (!body) return std::unexpected(body.error());
  return ParseContentInput(*body, ctx.options.renderLimits.maxDataDepth);
}

}  // namespace

void RegisterContentRoutes(Router& svr, const Context& ctx) {
  // Every route below is registered twice, once per base: the same handler serves login tokens
  // under the tenant base and credentials under the MCP base, so changing a handler changes both
  // APIs.
  const std::pair<std::string, AuthMode> bases[] = {{"/api/tenant/v1", AuthMode::kLogin},
                                                    {"/api/mcp/v1", AuthMode::kCredential}};
  const char* read = "content:read";
  const char* write = "content:write";
  // The handlers capture this context by reference, so it must outlive the router and the server
  // that serves it.
  const Context& c = ctx;
  for (const auto& [base, mode] : bases) {
    svr.Get(base + "/cates/tree",
            Guard(ApiGate(c, mode, read), Envelope([&c](const Caller& who, const Request&) {
                    return c.db.CateTree(who.tenant);
                  })));
    // matches[1] is the single decoded segment between /cates/ and /fields; [^/]+ keeps a slash
    // out of it.
    svr.Get(base + R"(/cates/([^/]+)/fields)",
            Guard(ApiGate(c, mode, read), Envelope([&c](const Caller& who, const Request& req) {
                    return c.db.CateFields(who.tenant, req.matches[1]);
                  })));
    svr.Get(base + "/tags",
            Guard(ApiGate(c, mode, read), Envelope([&c](const Caller& who, const Request&) {
                    return c.db.Tags(who.tenant);
                  })));
    svr.Post(base + "/tags",
             Guard(ApiGate(c, mode, write), Envelope([&c](const Caller& who, const Request& req) {
                     return CreateTag(c, who, req);
                   })));
    svr.Get(base + "/contents",
            Guard(ApiGate(c, mode, read),
                  Envelope([&c](const Caller& who, const Request& req) -> Outcome<json> {
                    // The filters come from req.params, which holds the query's fields followed by
                    // a form body's, so both feed the list.
                    auto q = ParseContentQuery(req.params);
                    if (!q) return std::unexpected(q.error());
                    return c.db.ListContents(who.tenant, *q);
                  })));
    svr.Get(base + R"(/contents/([^/]+))",
            Guard(ApiGate(c, mode, read), Envelope([&c](const Caller& who, const Request& req) {
                    return c.db.GetContent(who.tenant, req.matches[1]);
                  })));
    svr.Post(base + "/contents",
             Guard(ApiGate(c, mode, write),
                   Envelope([&c](const Caller& who, const Request& req) -> Outcome<json> {
                     auto in = ContentBody(c, req);
                     if (!in) return std::unexpected(in.error());
                     // Times come from the signer, which is built with the server's clock option,
                     // so a server started with a fixed clock stamps records with it.
                     return c.db.CreateContent(who.tenant, *in, c.signer.Now());
                   })));
    svr.Put(base + R"(/contents/([^/]+))",
            Guard(ApiGate(c, mode, write),
                  Envelope([&c](const Caller& who, const Request& req) -> Outcome<json> {
                    auto in = ContentBody(c, req);
                    if (!in) return std::unexpected(in.error());
                    // The id is taken from the path, never from the body.
                    return c.db.UpdateContent(who.tenant, req.matches[1], *in, c.signer.Now());
                  })));
    svr.Delete(base + R"(/contents/([^/]+))",
               Guard(ApiGate(c, mode, write),
                     Envelope([&c](const Caller& who, const Request& req) -> Outcome<json> {
                       if (!c.db.SettingOn(kDeleteSetting)) {
                         return Refuse(403, std::string("content deletion is disabled (") +
                                                kDeleteSetting + ")");
                       }
                       // Copied out so the reply can echo it; a successful delete answers only
                       // with this id.
                       std::string id = req.matches[1];
                       if (auto r = c.db.DeleteContent(who.tenant, id); !r) {
                         return std::unexpected(r.error());
                       }
                       return json{{"id", id}};
                     })));
  }
}

}  // namespace korvi::dev
