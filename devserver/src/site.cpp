// The site pages under /site/: its routes, their guard, sign-in and sign-out,
// and the pages, files, file index and event stream they serve.
#include "site.h"

#include <cctype>
#include <chrono>
#include <memory>

#include "connection_guard.h"
#include "element_data.h"
#include "http_common.h"
#include "render/render.h"
#include "render/text.h"
#include "site_html.h"
#include "site_live.h"
#include "site_session.h"
#include "tenant_render.h"

namespace korvi::dev {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kCookie = "korvi_site";
// The template that renders a content record at /content/{id}.
constexpr const char* kDetailTemplate = "/content.tpl";
constexpr auto kKeepAlive = std::chrono::seconds(10);

void ReplyHtml(Response& res, int status, std::string html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

bool HasControlOrBackslash(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

std::string SiteBase(const std::string& tenant) { return "/site/" + UrlPathEscape(tenant) + "/"; }

std::string CookieValue(const Request& req, std::string_view name) {
  std::string all = req.get_header_value("Cookie");
  size_t i = 0;
  while (i < all.size()) {
    size_t j = std::min(all.find(';', i), all.size());
    std::string_view part(all.data() + i, j - i);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    i = j + 1;
  }
  return "";
}

// Where a sign-in may lead: a path inside the tenant's own site, its dot
// segments (also percent-encoded ones, as browsers read them) resolved first,
// with its query; anything else leads to the site's start page.
std::string SafeNext(const std::string& next, const std::string& tenant) {
  const std::string base = SiteBase(tenant);
  if (!next.starts_with("/") || next.starts_with("//") || HasControlOrBackslash(next)) return base;
  size_t q = std::min(next.find_first_of("?#"), next.size());
  std::vector<std::string> segs;
  bool dir = false;  // the path ends in a directory
  size_t i = 1;
  while (i <= q) {
    size_t j = std::min(next.find('/', i), q);
    std::string seg = next.substr(i, j - i), low = LowerAscii(seg);
    dir = j == q && (seg.empty() || low == "." || low == "%2e" || low == ".." || low == "%2e%2e" ||
                     low == ".%2e" || low == "%2e.");
    if (low == ".." || low == "%2e%2e" || low == ".%2e" || low == "%2e.") {
      if (segs.empty()) return base;
      segs.pop_back();
    } else if (low != "." && low != "%2e" && !(seg.empty() && j == q)) {
      segs.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string path;
  for (const auto& s : segs) path += "/" + s;
  if (dir) path += "/";
  if (path + "/" == base) return base;
  if (!path.starts_with(base)) return base;
  return path + next.substr(q);
}

// Null when the request may see `tenant`'s pages; else the refusal page.
// A page needs --public-site, a session of that tenant, or a bearer token or
// credential (scope editor) of it.
std::optional<std::pair<int, std::string>> Refusal(const SiteContext& site, const Request& req,
                                                   const std::string& tenant) {
  if (site.api.options.public_site) return std::nullopt;
  std::string here = UrlPathEscape(req.path);
  if (!req.get_header_value("Authorization").empty()) {
    auto caller = Authenticate(site.api, req, AuthMode::kEither, "editor");
    if (!caller) return std::pair{caller.error().status, LoginPage(here, caller.error().message)};
    if (caller->tenant == tenant) return std::nullopt;
    return std::pair{403, LoginPage(here, "This token belongs to another tenant.")};
  }
  auto session = site.sessions.Find(CookieValue(req, kCookie), site.api.signer.Now());
  if (!session) return std::pair{401, LoginPage(here, "")};
  if (session->tenant == tenant) return std::nullopt;
  return std::pair{403, LoginPage(here, "Signed in as " + session->tenant + ":" + session->account +
                                            "; this site belongs to another tenant.")};
}

void ServePage(const SiteContext& site, const Request& req, Response& res,
               const std::string& tenant, const StoredFile& file, const json& data) {
  std::string base = SiteBase(tenant);
  uint64_t since = site.live.Latest(tenant);
  std::vector<std::string> used{file.path};
  RenderOptions options;
  options.app_prefix = "/site/" + UrlPathEscape(tenant);  // __APP__/content/7 is a detail page
  options.root_prefix = options.app_prefix;
  RenderOutput page = RenderTenantTemplate(site.api, tenant, file.content, file.path, data,
                                           std::move(options), &used);
  if (page.incomplete()) {
    std::string html = ErrorPage(500, "Template failed to render", file.path + ": " + page.error);
    InsertLiveScript(html, base, since, used);
    return ReplyHtml(res, 500, std::move(html));
  }
  if (req.get_param_value("warnings") != "0") InsertWarnings(page.html, page.messages);
  InsertLiveScript(page.html, base, since, used);
  ReplyHtml(res, 200, std::move(page.html));
}

void ServeFile(const Request& req, Response& res, const StoredFile& file) {
  std::string etag = "\"" + Sha256Hex(file.content).substr(0, 32) + "\"";
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", HttpDate(file.updated_at));
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string inm = req.get_header_value("If-None-Match");
  bool fresh = false;
  if (!inm.empty()) {
    fresh = inm == "*" || inm.find(etag) != std::string::npos;
  } else if (std::string ims = req.get_header_value("If-Modified-Since"); !ims.empty()) {
    int64_t since = ParseHttpDate(ims);
    fresh = since >= 0 && file.updated_at <= since;
  }
  if (fresh) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(file.content, ContentTypeFor(file.path));
}

// The record of /content/{id}, when `path` is one.
std::optional<json> DetailRecord(const SiteContext& site, const std::string& tenant,
                                 const std::string& path) {
  static constexpr std::string_view kPrefix = "/content/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string id = path.substr(kPrefix.size());
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  auto record = site.api.db.GetContent(tenant, id);
  if (!record) return std::nullopt;
  return *record;
}

json PageData(const Request& req, const std::string& tenant, const std::string& path) {
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  return json{{"site", {{"tenant", tenant}, {"base", SiteBase(tenant)}}},
              {"request", {{"path", path}, {"query", query}}}};
}

void ServeSitePath(const SiteContext& site, const Request& req, Response& res,
                   const std::string& tenant, const std::string& path) {
  std::vector<std::string> tried;
  if (path.ends_with("/")) {
    tried = {path + "index.tpl"};
  } else if (path.ends_with(".tpl")) {
    tried = {path};
  } else {
    tried = {path, path + ".tpl", path + "/index.tpl"};
  }
  for (const std::string& name : tried) {
    auto file = site.api.db.File(tenant, name);
    if (!file) return ReplyHtml(res, 500, ErrorPage(500, "Store failure", file.error().message));
    if (!*file) continue;
    if (name.ends_with(".tpl"))
      return ServePage(site, req, res, tenant, **file, PageData(req, tenant, path));
    return ServeFile(req, res, **file);
  }
  if (auto record = DetailRecord(site, tenant, path)) {
    auto detail = site.api.db.File(tenant, kDetailTemplate);
    if (detail && *detail) {
      json data = PageData(req, tenant, path);
      for (const auto& [k, v] : record->items()) data[k] = v;
      data["content"] = *record;
      data["detail_path"] = DetailPath(record->value("id", ""));
      return ServePage(site, req, res, tenant, **detail, data);
    }
    tried.push_back(kDetailTemplate);
  }
  std::string detail = "Tried:";
  for (const auto& t : tried) detail += " " + t;
  detail += "\nTemplates and files are published with push_file.";
  std::string html = ErrorPage(404, "Not found: " + path, detail);
  InsertLiveScript(html, SiteBase(tenant), site.live.Latest(tenant), tried);
  ReplyHtml(res, 404, std::move(html));
}

void ServeFiles(const SiteContext& site, const Request&, Response& res, const std::string& tenant,
                const std::string&) {
  auto files = site.api.db.Files(tenant);
  if (!files) return ReplyHtml(res, 500, ErrorPage(500, "Store failure", files.error().message));
  std::string html = FilesPage(tenant, SiteBase(tenant), *files);
  ReplyHtml(res, 200, std::move(html));
}

// One event per batch of changes: data {"paths":[...]}; a comment line keeps
// the connection alive. `since` is the change number the page was made at,
// so a push between page and stream is not missed.
void ServeEvents(const SiteContext& site, const Request& req, Response& res,
                 const std::string& tenant, const std::string&) {
  SiteLive* live = &site.live;
  // Each stream holds a connection and its thread: beyond the cap, pages
  // work on without live reload (a refused EventSource does not retry), and
  // the refused stream's connection ends, so that it holds nothing either.
  if (!live->StreamStarted(site.api.options.max_streams)) {
    GuardedServer::CloseAfterReply(res);
    res.status = 503;
    res.set_content(
        "live reload is off for this page: " + std::to_string(site.api.options.max_streams) +
            " pages are listening already; reload by hand\n",
        "text/plain; charset=utf-8");
    return;
  }
  std::shared_ptr<void> slot(nullptr, [live](void*) { live->StreamEnded(); });
  uint64_t latest = live->Latest(tenant);
  uint64_t since = latest;
  if (std::string s = req.get_param_value("since"); !s.empty()) {
    auto n = s == "0" ? std::optional<int64_t>(0) : ParseId(s);
    if (n && static_cast<uint64_t>(*n) <= latest) since = static_cast<uint64_t>(*n);
  }
  auto state = std::make_shared<std::pair<uint64_t, bool>>(since, true);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider("text/event-stream", [live, tenant, state, slot](
                                                            size_t, httplib::DataSink& sink) {
    std::string msg;
    if (state->second) {
      state->second = false;
      msg = "retry: 1000\n\n";
    }
    auto paths = live->Wait(
        tenant, &state->first,
        msg.empty() ? std::chrono::milliseconds(kKeepAlive) : std::chrono::milliseconds(0));
    if (live->closed()) {
      sink.done();
      return true;
    }
    if (!paths.empty()) {
      msg +=
          "data: " + json{{"paths", paths}}.dump(-1, ' ', false, json::error_handler_t::replace) +
          "\n\n";
    } else if (msg.empty()) {
      msg = ": keep-alive\n\n";
    }
    return sink.write(msg.data(), msg.size());
  });
}

// A tenant name no store holds: answers 400 and returns true.
bool RefusedTenant(const std::string& tenant, Response& res) {
  if (!HasControlOrBackslash(tenant)) return false;
  ReplyHtml(res, 400,
            ErrorPage(400, "Bad path", "the tenant name holds a control character or a backslash"));
  return true;
}

// A route of a tenant's site: `tenant` is the first segment after /site/,
// `path` the normalised rest ("/" for the start page).
using TenantHandler = void (*)(const SiteContext& site, const Request& req, Response& res,
                               const std::string& tenant, const std::string& path);

// How a refused request is answered: the sign-in page, or plain text where
// no browser shows the reply (the event stream).
enum class RefusalForm { kLoginPage, kText };

// The one guard of the site's tenant routes: a sound tenant name, a caller
// that may see the tenant's pages, and a sound path, before `handler` runs.
httplib::Server::Handler SiteGuard(const SiteContext* site, RefusalForm form,
                                   TenantHandler handler) {
  return [site, form, handler](const Request& req, Response& res) {
    std::string tenant = req.matches[1];
    if (RefusedTenant(tenant, res)) return;
    if (auto refused = Refusal(*site, req, tenant)) {
      if (form == RefusalForm::kText) {  // a refused stream ends its connection
        GuardedServer::CloseAfterReply(res);
        res.status = refused->first;
        res.set_content("sign in first\n", "text/plain; charset=utf-8");
        return;
      }
      return ReplyHtml(res, refused->first, std::move(refused->second));
    }
    // The fixed routes (/_files, /_events) capture no path.
    auto path =
        req.matches.size() > 2 ? CheckedPath(req.matches[2], true) : Outcome<std::string>("/");
    if (!path) return ReplyHtml(res, 400, ErrorPage(400, "Bad path", path.error().message));
    handler(*site, req, res, tenant, *path);
  };
}

// /site/{tenant} without the final slash.
void TenantBase(const Request& req, Response& res) {
  std::string tenant = req.matches[1];
  if (RefusedTenant(tenant, res)) return;
  res.status = 301;
  res.set_header("Location", SiteBase(tenant));
}

void LoginPost(const SiteContext& site, const Request& req, Response& res) {
  std::string next = req.get_param_value("next");
  std::string user = req.get_param_value("username");
  if (auto wait = site.api.throttle->Wait(user, req.remote_addr); wait.count() > 0) {
    long long secs = RetryAfterSeconds(wait);
    res.set_header("Retry-After", std::to_string(secs));
    return ReplyHtml(
        res, 429,
        LoginPage(next, "Too many failed sign-ins; try again in " + std::to_string(secs) + " s."));
  }
  auto account = CheckLogin(site.api.options.accounts, user, req.get_param_value("password"));
  if (!account) {
    site.api.throttle->Failed(user, req.remote_addr);
    return ReplyHtml(res, 401, LoginPage(next, "Wrong account or password."));
  }
  site.api.throttle->Succeeded(user);
  int64_t now = site.api.signer.Now(), ttl = site.api.signer.ttl();
  std::string id = site.sessions.Open(account->tenant, account->name, now, now + ttl);
  res.status = 303;
  res.set_header("Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/site; Max-Age=" +
                                   std::to_string(ttl) + "; HttpOnly; SameSite=Strict");
  res.set_header("Location", SafeNext(next, account->tenant));
}

void LogoutPost(const SiteContext& site, const Request& req, Response& res) {
  site.sessions.Close(CookieValue(req, kCookie));
  res.status = 303;
  res.set_header("Set-Cookie",
                 std::string(kCookie) + "=; Path=/site; Max-Age=0; HttpOnly; SameSite=Strict");
  res.set_header("Location", "/site/_login");
}

// /site/: the signed-in tenant's site, or the login form.
void SiteRoot(const SiteContext& site, const Request& req, Response& res) {
  auto session = site.sessions.Find(CookieValue(req, kCookie), site.api.signer.Now());
  if (session) {
    res.status = 303;
    res.set_header("Location", SiteBase(session->tenant));
    return;
  }
  ReplyHtml(res, 200, LoginPage(req.get_param_value("next"), ""));
}

}  // namespace

Site::Site(const Context& ctx, ChangeFeed& changes) : site_{ctx, live_, sessions_} {
  changes.Subscribe(
      [this](const std::string& tenant, const std::string& path) { live_.Changed(tenant, path); });
}

void Site::Register(httplib::Server& svr) const {
  const SiteContext* s = &site_;
  // Browsers ask for it on every new page; the stand-in has no icon.
  svr.Get("/favicon.ico", [](const Request&, Response& r) { r.status = 204; });
  svr.Get("/site/?", [s](const Request& q, Response& r) { SiteRoot(*s, q, r); });
  svr.Get("/site/_login", [s](const Request& q, Response& r) { SiteRoot(*s, q, r); });
  svr.Post("/site/_login", [s](const Request& q, Response& r) { LoginPost(*s, q, r); });
  svr.Post("/site/_logout", [s](const Request& q, Response& r) { LogoutPost(*s, q, r); });
  svr.Get(R"(/site/([^/]+))", TenantBase);
  svr.Get(R"(/site/([^/]+)/_files)", SiteGuard(s, RefusalForm::kLoginPage, ServeFiles));
  svr.Get(R"(/site/([^/]+)/_events)", SiteGuard(s, RefusalForm::kText, ServeEvents));
  svr.Get(R"(/site/([^/]+)(/[\s\S]*))", SiteGuard(s, RefusalForm::kLoginPage, ServeSitePath));
}

bool Site::AnswerMiss(const Request& req, Response& res) const {
  if (req.path != "/site" && !req.path.starts_with("/site/")) return false;
  ReplyHtml(res, 404,
            ErrorPage(404, "Not found: " + req.path,
                      "The site has no " + req.method + " route for this path."));
  return true;
}

}  // namespace korvi::dev
