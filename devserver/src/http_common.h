// Shared by the route files: the reply shapes, who is calling, the one guard
// of the routes (with the API's gate; the site has its own) and the checked
// form of a path a request names.
// Thread-safety: pure functions; the guard's handlers run on any thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth.h"
#include "changes.h"
#include "db.h"
#include "fault.h"
#include "login_throttle.h"
#include "router.h"
#include "server_options.h"

namespace korvi::dev {

using nlohmann::json;

struct Caller {
  std::string tenant;
  std::string account;  // empty for a credential
  std::vector<std::string> scopes;
};

// Which bearer tokens an endpoint accepts.
enum class AuthMode { kLogin, kCredential, kEither };

// What every route shares: the store, the token signer, the options, the
// sign-in throttle, the feed of published-file changes and the stop flag.
struct Context {
  Db& db;
  const TokenSigner& signer;
  const ServerOptions& options;
  LoginThrottle* throttle = nullptr;            // failed sign-ins on both routes
  ChangeFeed* changes = nullptr;                // every upload is published here
  const std::atomic<bool>* stopping = nullptr;  // set when the server stops
};

// Writes `body` as JSON (invalid UTF-8 replaced) with the given status.
void ReplyJson(Response& res, int status, const json& body);
// 200 and the envelope {code: 0, message: "ok", data}.
void ReplyOk(Response& res, const json& data);
// The fault's status and the envelope {code: status, message}.
void ReplyFault(Response& res, const Fault& fault);

// Checks the bearer token of the request and, for a credential, the scope.
Outcome<Caller> Authenticate(const Context& ctx, const Request& req, AuthMode mode,
                             const std::string& scope);

// A guarded route's work for a caller its gate let in.
using CallerRoute = std::function<void(const Caller& caller, const Request&, Response&)>;

// Who may pass: the caller, or the reply that refuses the request.
using Gate = std::function<std::expected<Caller, Response>(const Request&)>;

// The one guard of the routes: `route` runs only for a caller `gate` lets
// in; anyone else gets the gate's refusal.
Route Guard(Gate gate, CallerRoute route);

// The gate of the API routes: a bearer token (and, for a credential, its
// scope) that `mode` and `scope` accept; a refusal is the fault as JSON.
Gate ApiGate(const Context& ctx, AuthMode mode, std::string scope);

// A route whose answer is the data of the envelope, or its fault.
CallerRoute Envelope(std::function<Outcome<json>(const Caller&, const Request&)> f);

// The request body as a JSON object; a 400 fault when it is anything else.
Outcome<json> JsonObjectBody(const Request& req);

// A string member: absent or null gives `fallback`, any other type a 400 fault.
Outcome<std::string> StringMember(const json& body, const char* key, std::string fallback = {});

// `raw` as an absolute path: "/a//./b.css" -> "/a/b.css" (with
// `keep_final_slash`, "/a/" stays "/a/"). Refuses an empty or overlong
// path, control characters, backslashes and any "..".
Outcome<std::string> CheckedPath(const std::string& raw, bool keep_final_slash = false);

void RegisterContentRoutes(Router& svr, const Context& ctx);
void RegisterEditorRoutes(Router& svr, const Context& ctx);

}  // namespace korvi::dev
