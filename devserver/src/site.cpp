// The site pages under /site/: its routes, their guard, sign-in and sign-out,
// and the pages, files, file index and event stream they serve.
#include "site.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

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

constexpr const char* kCookie = "korvi_site";
// The template that renders a content record at /content/{id}.
constexpr const char* kDetailTemplate = "/content.tpl";
constexpr auto kKeepAlive = std::chrono::seconds(10);

void ReplyHtml(Response& res, int status, std::string html) {
  res.status = status;
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetBody(std::move(html), "text/html; charset=utf-8");
}

bool HasControlOrBackslash(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

std::string SiteBase(const std::string& tenant) { return "/site/" + UrlPathEscape(tenant) + "/"; }

// The normalised path of a tenant route: the rest after /site/{tenant}
// ("/" for the start page and the fixed routes /_files and /_events).
Outcome<std::string> SitePath(const Request& req) {
  return req.matches.size() > 2 ? CheckedPath(req.matches[2], true) : Outcome<std::string>("/");
}

std::string CookieValue(const Request& req, std::string_view name) {
  std::string all = req.Value("Cookie");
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
  if (site.api.options.publicSite) return std::nullopt;
  std::string here = UrlPathEscape(req.path);
  if (!req.Value("Authorization").empty()) {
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
  options.appPrefix = "/site/" + UrlPathEscape(tenant);  // __APP__/content/7 is a detail page
  options.rootPrefix = options.appPrefix;
  RenderOutput page = RenderTenantTemplate(site.api, tenant, file.content, file.path, data,
                                           std::move(options), &used);
  if (page.Incomplete()) {
    std::string html = ErrorPage(500, "Template failed to render", file.path + ": " + page.error);
    InsertLiveScript(html, base, since, used);
    return ReplyHtml(res, 500, std::move(html));
  }
  if (req.Param("warnings") != "0") InsertWarnings(page.html, page.messages);
  InsertLiveScript(page.html, base, since, used);
  ReplyHtml(res, 200, std::move(page.html));
}

void ServeFile(const Request& req, Response& res, const StoredFile& file) {
  std::string etag = "\"" + Sha256Hex(file.content).substr(0, 32) + "\"";
  res.SetHeader("ETag", etag);
  res.SetHeader("Last-Modified", HttpDate(file.updatedAt));
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  std::string inm = req.Value("If-None-Match");
  bool fresh = false;
  if (!inm.empty()) {
    fresh = inm == "*" || inm.find(etag) != std::string::npos;
  } else if (std::string ims = req.Value("If-Modified-Since"); !ims.empty()) {
    int64_t since = ParseHttpDate(ims);
    fresh = since >= 0 && file.updatedAt <= since;
  }
  if (fresh) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.SetBody(file.content, ContentTypeFor(file.path));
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

void ServeSitePath(const SiteContext& site, const Caller& caller, const Request& req,
                   Response& res) {
  const std::string& tenant = caller.tenant;
  const std::string path = *SitePath(req);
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

void ServeFiles(const SiteContext& site, const Caller& caller, const Request&, Response& res) {
  const std::string& tenant = caller.tenant;
  auto files = site.api.db.Files(tenant);
  if (!files) return ReplyHtml(res, 500, ErrorPage(500, "Store failure", files.error().message));
  std::string html = FilesPage(tenant, SiteBase(tenant), *files);
  ReplyHtml(res, 200, std::move(html));
}

// One event per batch of changes: data {"paths":[...]}; a comment line keeps
// the connection alive. `since` is the change number the page was made at,
// so a push between page and stream is not missed.
void ServeEvents(const SiteContext& site, const Caller& caller, const Request& req, Response& res) {
  SiteLive* live = &site.live;
  const std::string tenant = caller.tenant;
  // Beyond the cap, pages work on without live reload (a refused
  // EventSource does not retry), and the refused stream's connection ends,
  // so that it holds nothing either.
  if (!live->StreamStarted(site.api.options.maxStreams)) {
    res.close = true;
    res.status = 503;
    res.SetBody("live reload is off for this page: " + std::to_string(site.api.options.maxStreams) +
                    " pages are listening already; reload by hand\n",
                "text/plain; charset=utf-8");
    return;
  }
  uint64_t latest = live->Latest(tenant);
  uint64_t since = latest;
  if (std::string s = req.Param("since"); !s.empty()) {
    auto n = s == "0" ? std::optional<int64_t>(0) : ParseId(s);
    if (n && static_cast<uint64_t>(*n) <= latest) since = static_cast<uint64_t>(*n);
  }
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Type", "text/event-stream");
  res.stream = [live, tenant, since](httpd::Response head, std::shared_ptr<httpd::Answer> answer) {
    // The listener's number, and whether the stream ended before it was known.
    struct Slot {
      std::mutex mu;
      uint64_t id = 0;
      bool ended = false;
    };
    auto slot = std::make_shared<Slot>();
    answer->Open(std::move(head), kKeepAlive, ": keep-alive\n\n", [live, slot](bool) {
      uint64_t id = 0;
      {
        std::lock_guard lock(slot->mu);
        slot->ended = true;
        id = slot->id;
      }
      if (id != 0) live->Unlisten(id);
      live->StreamEnded();
    });
    answer->Send("retry: 1000\n\n");
    const uint64_t id = live->Listen(
        tenant, since,
        [answer](const std::vector<std::string>& paths) {
          answer->Send("data: " +
                       json{{"paths", paths}}.dump(-1, ' ', false, json::error_handler_t::replace) +
                       "\n\n");
        },
        [answer] { answer->End(); });
    bool ended = false;
    {
      std::lock_guard lock(slot->mu);
      slot->id = id;
      ended = slot->ended;
    }
    if (ended && id != 0) live->Unlisten(id);
  };
}

// A tenant name no store holds: answers 400 and returns true.
bool RefusedTenant(const std::string& tenant, Response& res) {
  if (!HasControlOrBackslash(tenant)) return false;
  ReplyHtml(res, 400,
            ErrorPage(400, "Bad path", "the tenant name holds a control character or a backslash"));
  return true;
}

// A route of a tenant's site: the caller is of that tenant (or anyone,
// with a public site).
using TenantRoute = void (*)(const SiteContext& site, const Caller& caller, const Request& req,
                             Response& res);

// How a refused request is answered: the sign-in page, or plain text where
// no browser shows the reply (the event stream).
enum class RefusalForm { kLoginPage, kText };

// The gate of the site's tenant routes: a sound tenant name, a caller that
// may see the tenant's pages, and a sound path.
Gate SiteGate(const SiteContext* site, RefusalForm form) {
  return [site, form](const Request& req) -> std::expected<Caller, Response> {
    Response res;
    std::string tenant = req.matches[1];
    if (RefusedTenant(tenant, res)) return std::unexpected(std::move(res));
    if (auto refused = Refusal(*site, req, tenant)) {
      if (form == RefusalForm::kText) {  // a refused stream ends its connection
        res.close = true;
        res.status = refused->first;
        res.SetBody("sign in first\n", "text/plain; charset=utf-8");
        return std::unexpected(std::move(res));
      }
      ReplyHtml(res, refused->first, std::move(refused->second));
      return std::unexpected(std::move(res));
    }
    if (auto path = SitePath(req); !path) {
      ReplyHtml(res, 400, ErrorPage(400, "Bad path", path.error().message));
      return std::unexpected(std::move(res));
    }
    return Caller{tenant, "", {}};
  };
}

Route SiteRoute(const SiteContext* site, RefusalForm form, TenantRoute route) {
  return Guard(SiteGate(site, form),
               [site, route](const Caller& caller, const Request& req, Response& res) {
                 route(*site, caller, req, res);
               });
}

// /site/{tenant} without the final slash.
void TenantBase(const Request& req, Response& res) {
  std::string tenant = req.matches[1];
  if (RefusedTenant(tenant, res)) return;
  res.status = 301;
  res.SetHeader("Location", SiteBase(tenant));
}

void LoginPost(const SiteContext& site, const Request& req, Response& res) {
  std::string next = req.Param("next");
  std::string user = req.Param("username");
  if (auto wait = site.api.throttle->Wait(user, req.peer); wait.count() > 0) {
    long long secs = RetryAfterSeconds(wait);
    res.SetHeader("Retry-After", std::to_string(secs));
    return ReplyHtml(
        res, 429,
        LoginPage(next, "Too many failed sign-ins; try again in " + std::to_string(secs) + " s."));
  }
  auto account = CheckLogin(site.api.options.accounts, user, req.Param("password"));
  if (!account) {
    site.api.throttle->Failed(user, req.peer);
    return ReplyHtml(res, 401, LoginPage(next, "Wrong account or password."));
  }
  site.api.throttle->Succeeded(user);
  int64_t now = site.api.signer.Now(), ttl = site.api.signer.Ttl();
  std::string id = site.sessions.Open(account->tenant, account->name, now, now + ttl);
  res.status = 303;
  res.SetHeader("Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/site; Max-Age=" +
                                  std::to_string(ttl) + "; HttpOnly; SameSite=Strict");
  res.SetHeader("Location", SafeNext(next, account->tenant));
}

void LogoutPost(const SiteContext& site, const Request& req, Response& res) {
  site.sessions.Close(CookieValue(req, kCookie));
  res.status = 303;
  res.SetHeader("Set-Cookie",
                std::string(kCookie) + "=; Path=/site; Max-Age=0; HttpOnly; SameSite=Strict");
  res.SetHeader("Location", "/site/_login");
}

// /site/: the signed-in tenant's site, or the login form.
void SiteRoot(const SiteContext& site, const Request& req, Response& res) {
  auto session = site.sessions.Find(CookieValue(req, kCookie), site.api.signer.Now());
  if (session) {
    res.status = 303;
    res.SetHeader("Location", SiteBase(session->tenant));
    return;
  }
  ReplyHtml(res, 200, LoginPage(req.Param("next"), ""));
}

}  // namespace

Site::Site(const Context& ctx, ChangeFeed& changes) : site_{ctx, live_, sessions_} {
  changes.Subscribe(
      [this](const std::string& tenant, const std::string& path) { live_.Changed(tenant, path); });
}

void Site::Register(Router& svr) const {
  const SiteContext* s = &site_;
  // Browsers ask for it on every new page; the stand-in has no icon.
  svr.Get("/favicon.ico", [](const Request&, Response& r) { r.status = 204; });
  svr.Get("/site/?", [s](const Request& q, Response& r) { SiteRoot(*s, q, r); });
  svr.Get("/site/_login", [s](const Request& q, Response& r) { SiteRoot(*s, q, r); });
  svr.Post("/site/_login", [s](const Request& q, Response& r) { LoginPost(*s, q, r); });
  svr.Post("/site/_logout", [s](const Request& q, Response& r) { LogoutPost(*s, q, r); });
  svr.Get(R"(/site/([^/]+))", TenantBase);
  svr.Get(R"(/site/([^/]+)/_files)", SiteRoute(s, RefusalForm::kLoginPage, ServeFiles));
  svr.Get(R"(/site/([^/]+)/_events)", SiteRoute(s, RefusalForm::kText, ServeEvents));
  svr.Get(R"(/site/([^/]+)(/[\s\S]*))", SiteRoute(s, RefusalForm::kLoginPage, ServeSitePath));
  // What no route above takes under /site/ gets the site's own 404 page.
  svr.Any(R"(/site(/[\s\S]*)?)", [](const Request& req, Response& res) {
    ReplyHtml(res, 404,
              ErrorPage(404, "Not found: " + req.path,
                        "The site has no " + req.method + " route for this path."));
  });
}

}  // namespace korvi::dev
