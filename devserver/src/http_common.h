// Shared by the route files: the reply shapes and who is calling.
#pragma once

#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth.h"
#include "db.h"
#include "fault.h"
#include "login_throttle.h"
#include "server.h"
#include "site_live.h"
#include "site_session.h"

namespace korvi::dev {

using nlohmann::json;

struct Caller {
  std::string tenant;
  std::string account;  // empty for a credential
  std::vector<std::string> scopes;
};

// Which bearer tokens an endpoint accepts.
enum class AuthMode { kLogin, kCredential, kEither };

struct Context {
  Db& db;
  const TokenSigner& signer;
  const ServerOptions& options;
  SiteLive* live = nullptr;                     // hears of every upload (site live reload)
  SiteSessions* sessions = nullptr;             // browser sessions of the site pages
  LoginThrottle* throttle = nullptr;            // failed sign-ins on both routes
  const std::atomic<bool>* stopping = nullptr;  // set when the server stops
};

// Writes `body` as JSON (invalid UTF-8 replaced) with the given status.
void ReplyJson(httplib::Response& res, int status, const json& body);
// 200 and the envelope {code: 0, message: "ok", data}.
void ReplyOk(httplib::Response& res, const json& data);
// The fault's status and the envelope {code: status, message}.
void ReplyFault(httplib::Response& res, const Fault& fault);

// Checks the bearer token of the request and, for a credential, the scope.
Outcome<Caller> Authenticate(const Context& ctx, const httplib::Request& req, AuthMode mode,
                             const std::string& scope);

// The request body as a JSON object; a 400 fault when it is anything else.
Outcome<json> JsonObjectBody(const httplib::Request& req);

// A string member: absent or null gives `fallback`, any other type a 400 fault.
Outcome<std::string> StringMember(const json& body, const char* key, std::string fallback = {});

void RegisterContentRoutes(httplib::Server& svr, const Context& ctx);
void RegisterEditorRoutes(httplib::Server& svr, const Context& ctx);
void RegisterSiteRoutes(httplib::Server& svr, const Context& ctx);

}  // namespace korvi::dev
