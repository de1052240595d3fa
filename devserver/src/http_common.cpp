// The reply shapes, the caller check and the one guard the route files
// share, and the checked form of a path a request names.
#include "http_common.h"

#include <algorithm>

#include "render/text.h"

namespace korvi::dev {
namespace {

std::string Bearer(const Request& req) {
  std::string h = req.Value("Authorization");
  // Only the exact prefixes "Bearer " and "bearer " are accepted, and spaces after the prefix are
  // skipped, e.g. "Bearer   abc" gives "abc". A header of only spaces after the prefix gives "".
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) {
    size_t b = h.find_first_not_of(' ', 7);
    return b == std::string::npos ? std::string() : h.substr(b);
  }
  return "";
}

}  // namespace

void ReplyJson(Response& res, int status, const json& body) {
  res.status = status;
  res.SetBody(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void ReplyOk(Response& res, const json& data) {
  ReplyJson(res, 200, json{{"code", 0}, {"message", "ok"}, {"data", data}});
}

void ReplyFault(Response& res, const Fault& fault) {
  ReplyJson(res, fault.status, json{{"code", fault.status}, {"message", fault.message}});
}

Outcome<Caller> Authenticate(const Context& ctx, const Request& req, AuthMode mode,
                             const std::string& scope) {
  std::string token = Bearer(req);
  if (token.empty()) return Refuse(401, "missing bearer token");
  // A valid signed token passes with its account and every scope in kScopes. Otherwise kLogin
  // stops here, while kEither falls through to the credential lookup.
  if (mode != AuthMode::kCredential) {
    if (auto claims = ctx.signer.Verify(token)) {
      return Caller{claims->tenant, claims->account, kScopes};
    }
    if (mode == AuthMode::kLogin) return Refuse(401, "invalid or expired token");
  }
  // Credentials are looked up by the SHA-256 hex of the token, not by the token itself.
  auto row = ctx.db.ActiveCredential(Sha256Hex(token));
  // A store error passes on as its own fault. An empty result means no active credential matches.
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    // The wording follows the mode, so kEither callers see the same message as login callers.
    return Refuse(401, mode == AuthMode::kCredential ? "invalid or revoked credential"
                                                     : "invalid or expired token");
  }
  const auto& scopes = (*row)->scopes;
  // The scope must match one of the credential's scopes exactly. Login tokens never reach this
  // check.
  if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) {
    return Refuse(403, "credential lacks the scope " + scope);
  }
  // A credential caller has no account, only its tenant and stored scopes.
  return Caller{(*row)->tenant, "", scopes};
}

Route Guard(Gate gate, CallerRoute route) {
  return [gate = std::move(gate), route = std::move(route)](const Request& req, Response& res) {
    // The gate runs first. Its refusal replaces the whole response, and route never runs.
    auto caller = gate(req);
    if (!caller) {
      res = std::move(caller.error());
      return;
    }
    route(*caller, req, res);
  };
}

Gate ApiGate(const Context& ctx, AuthMode mode, std::string scope) {
  // ctx is captured by reference, so it must outlive the returned gate.
  return [&ctx, mode,
          scope = std::move(scope)](const Request& req) -> std::expected<Caller, Response> {
    auto caller = Authenticate(ctx, req, mode, scope);
    if (caller) return std::move(*caller);
    Response refusal;
    ReplyFault(refusal, caller.error());
    return std::unexpected(std::move(refusal));
  };
}

CallerRoute Envelope(std::function<Outcome<json>(const Caller&, const Request&)> f) {
  return [f = std::move(f)](const Caller& caller, const Request& req, Response& res) {
    Outcome<json> data = f(caller, req);
    if (!data) return ReplyFault(res, data.error());
    ReplyOk(res, *data);
  };
}

Outcome<json> JsonObjectBody(const Request& req) {
  // Parsing with exceptions off turns malformed input into a discarded value, which gives a 400.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return BadRequest("request body is not valid JSON");
  if (!body.is_object()) return BadRequest("request body must be a JSON object");
  return body;
}

Outcome<std::string> StringMember(const json& body, const char* key, std::string fallback) {
  auto it = body.find(key);
  // A null member is treated as if it were absent.
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_string()) return BadRequest(std::string(key) + " must be a string");
  return it->get<std::string>();
}

Outcome<std::string> CheckedPath(const std::string& raw, bool keep_final_slash) {
  if (raw.empty()) return BadRequest("path is required");
  if (raw.size() > 1024) return BadRequest("path is too long");
  // Control bytes below 0x20, DEL and backslashes are refused before the path is normalised.
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\';
      })) {
    return BadRequest("path holds a control character or a backslash");
  }
  auto path = NormalizePath(raw, DotDot::kRefuse, keep_final_slash);
  // With DotDot::kRefuse, NormalizePath gives no value when the path has a ".." segment.
  if (!path) return BadRequest("path must not contain \"..\"");
  return *path;
}

}  // namespace korvi::dev
