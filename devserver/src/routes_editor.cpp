// Login, credential exchange and the template editor endpoints (render,
// config, upload), the latter under "/" and under "/api/mcp/v1/editor/".
#include <algorithm>

#include "http_common.h"
#include "render/render.h"
#include "tenant_render.h"

namespace korvi::dev {
namespace {

void Login(const Context& ctx, const Request& req, Response& res) {
  auto body = JsonObjectBody(req);
  if (!body) return ReplyFault(res, body.error());
  auto user = StringMember(*body, "username");
  auto pass = StringMember(*body, "password");
  if (!user) return ReplyFault(res, user.error());
  if (!pass) return ReplyFault(res, pass.error());
  // The throttle is asked before any password is checked, so while a user name and peer address
  // are held back no password is tried at all; Retry-After and the message carry the same number
  // of seconds.
  if (auto wait = ctx.throttle->Wait(*user, req.peer); wait.count() > 0) {
    long long secs = RetryAfterSeconds(wait);
    res.SetHeader("Retry-After", std::to_string(secs));
    return ReplyFault(
        res, Fault{429, "too many failed sign-ins; try again in " + std::to_string(secs) + " s"});
  }
  // A failure is recorded against both the user name and the peer address, while a success is
  // reported for the user name alone.
  auto account = CheckLogin(ctx.options.accounts, *user, *pass);
  if (!account) {
    ctx.throttle->Failed(*user, req.peer);
    return ReplyFault(res, Fault{401, "invalid username or password"});
  }
  ctx.throttle->Succeeded(*user);
  // expiresAt is the signer's current time plus its TTL: with Now at 1000 and the default TTL of
  // 3600 it reads 4600.
  ReplyJson(res, 200,
            json{{"token", ctx.signer.Issue(account->tenant, account->name)},
                 {"tokenType", "Bearer"},
                 {"expiresAt", ctx.signer.Now() + ctx.signer.Ttl()},
                 {"username", *user}});
}

// An unknown or revoked credential is a business error (code 401) in a 200 reply.
void Exchange(const Context& ctx, const Request& req, Response& res) {
  auto body = JsonObjectBody(req);
  if (!body) return ReplyFault(res, body.error());
  auto token = StringMember(*body, "token");
  if (!token) return ReplyFault(res, token.error());
  // An empty token is refused before hashing, so no lookup is made for it.
  if (token->empty()) return ReplyFault(res, Fault{400, "token is required"});
  // Only the SHA-256 hex digest of the token is looked up. The outer error is a store failure; an
  // empty inner value means no active credential matches.
  auto row = ctx.db.ActiveCredential(Sha256Hex(*token));
  if (!row) return ReplyFault(res, row.error());
  if (!*row) {
    return ReplyJson(res, 200, json{{"code", 401}, {"message", "invalid or revoked credential"}});
  }
  ReplyOk(res,
          json{{"tenant_id", (*row)->tenant}, {"type", (*row)->type}, {"scopes", (*row)->scopes}});
}

void RenderTemplate(const Context& ctx, const Caller& caller, const Request& req, Response& res) {
  auto body = JsonObjectBody(req);
  if (!body) return ReplyFault(res, body.error());
  auto source = StringMember(*body, "source");
  auto name = StringMember(*body, "name");
  if (!source) return ReplyFault(res, source.error());
  if (!name) return ReplyFault(res, name.error());
  // Presence is checked on its own after the type checks, so an empty string source is still
  // accepted and rendered.
  if (!body->contains("source")) return ReplyFault(res, Fault{400, "source is required"});
  const RenderLimits& limits = ctx.options.renderLimits;
  auto given = body->find("data");
  // The depth limit is checked before any rendering. Absent data becomes an empty object, so
  // {"source":"x"} renders with {}.
  if (given != body->end() && NestsDeeperThan(*given, limits.maxDataDepth)) {
    return ReplyFault(res, Fault{400, "data nests deeper than " +
                                          std::to_string(limits.maxDataDepth) + " levels"});
  }
  json data = given == body->end() ? json::object() : std::move(*given);
  RenderOutput out = RenderTenantTemplate(ctx, caller.tenant, *source, *name, data);
  // Render errors travel in the error field of a 200 reply, not as an HTTP fault.
  ReplyJson(res, 200, json{{"html", out.html}, {"error", out.error}});
}

// Needs no caller or context: the reply is the engine's configuration serialized as JSON.
void Config(Response& res) {
  res.status = 200;
  res.SetBody(EngineConfig().dump(), "application/json");
}

void Upload(const Context& ctx, const Caller& caller, const Request& req, Response& res) {
  if (!req.IsMultipart()) {
    return ReplyFault(res, Fault{400, "body must be multipart/form-data"});
  }
  const FormPart* file = req.Part("file");
  if (!file) return ReplyFault(res, Fault{400, "file part is required"});
  const FormPart* given = req.Part("path");
  std::string raw = given ? given->content : "";
  // The path part is optional; when it is absent or empty, the uploaded file's own filename names
  // the stored template.
  if (raw.empty()) raw = file->filename;
  auto path = CheckedPath(raw);
  if (!path) return ReplyFault(res, path.error());
  // A path that comes out as the root alone would store no file, so it is refused.
  if (*path == "/") return ReplyFault(res, Fault{400, "path names no file"});
  if (auto r = ctx.db.PutTemplate(caller.tenant, *path, file->content, ctx.signer.Now()); !r) {
    return ReplyFault(res, r.error());
  }
  // Listeners hear of the path only after the store accepted it; without a change feed the upload
  // is stored and nothing is published.
  if (ctx.changes) ctx.changes->Publish(caller.tenant, *path);
  ReplyOk(res, json{{"path", *path}, {"size", file->content.size()}});
}

}  // namespace

void RegisterEditorRoutes(Router& svr, const Context& ctx) {
  const Context* c = &ctx;
  // Sign-in and credential exchange are the only routes here without a gate, since they are how a
  // caller obtains a token.
  svr.Post("/api/login", [c](const Request& q, Response& r) { Login(*c, q, r); });
  svr.Post("/api/mcp/v1/credential/exchange",
           [c](const Request& q, Response& r) { Exchange(*c, q, r); });
  // Each editor route exists twice, at /api/... and at /api/mcp/v1/editor/api/..., and both accept
  // either a login token or a credential with the editor scope.
  for (std::string prefix : {"", "/api/mcp/v1/editor"}) {
    svr.Post(prefix + "/api/render", Guard(ApiGate(ctx, AuthMode::kEither, "editor"),
                                           [c](const Caller& who, const Request& q, Response& r) {
                                             RenderTemplate(*c, who, q, r);
                                           }));
    svr.Get(prefix + "/api/config",
            Guard(ApiGate(ctx, AuthMode::kEither, "editor"),
                  [](const Caller&, const Request&, Response& r) { Config(r); }));
    svr.Post(prefix + "/api/upload", Guard(ApiGate(ctx, AuthMode::kEither, "editor"),
                                           [c](const Caller& who, const Request& q, Response& r) {
                                             Upload(*c, who, q, r);
                                           }));
  }
}

}  // namespace korvi::dev
