// The site pages under /site/: routes, sign-in, tenant isolation, cookie
// flags, caching headers, faults and the live-reload event stream, against a
// real server on 127.0.0.1.
#include <chrono>
#include <thread>

#include "harness.h"

namespace korvi::dev::testing {
namespace {

struct Page {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Who asks: nobody, a browser session of a tenant, or a bearer token.
enum class Who { kNobody, kAcmeSession, kBetaSession, kAcmeToken, kBetaToken };

class DevSite : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    acmeToken = AcmeToken();
    betaToken = BetaToken();
    // Harness::SetUp runs first because the tokens, uploads and sign-ins below all go through it.
    // The index page uses __ROOT__, a query value and an include, and the route table expects
    // __ROOT__ to come out as /site/acme.
    Push(acmeToken, "/index.tpl",
         "<!doctype html><html><head><link rel=\"stylesheet\" href=\"__ROOT__/css/site.css\">"
         "</head><body><h1>Acme {{request.query.q}}</h1>{{include \"parts/nav.tpl\"}}"
         "</body></html>");
    // The route table expects __APP__ to become /site/acme and __DIR__ to become /site/acme/parts.
    // So __DIR__ follows the directory of the template that holds it, not the page being served.
    Push(acmeToken, "/parts/nav.tpl",
         "<nav><a href=\"__APP__/about\">about</a><img src=\"__DIR__/logo.png\"></nav>");
    Push(acmeToken, "/css/site.css", "h1{color:rgb(1, 2, 3)}");
    // The include names a template with markup in its name. The warning bar must show that name
    // escaped, and the raw "<i>x.tpl" must never reach the page.
    Push(acmeToken, "/warn.tpl", "<p>warned</p>{{include \"<i>x.tpl\"}}");
    Push(acmeToken, "/empty.tpl", "<article></article>");
    // The text only looks like the message of a stopped render. The page must still render, with
    // the text shown as an ordinary warning.
    Push(acmeToken, "/quoted.tpl", "<p>kept</p>{{render stopped: 1}}");
    // loop.tpl and loop2.tpl extend each other, so rendering either one must fail with an extends
    // cycle and emit none of their own text.
    Push(acmeToken, "/loop.tpl", "<p>never</p>{{extends \"loop2.tpl\"}}");
    Push(acmeToken, "/loop2.tpl", "{{extends \"loop.tpl\"}}<p>never</p>");
    // Two nested loops of about two thousand items each make millions of inner steps. The route
    // table expects this to end in a 500 with "render stopped" rather than finish.
    Push(acmeToken, "/broken.tpl",
         "<p>never</p>{{each split(repeat(\"a,\", 2000), \",\") as x}}"
         "{{each split(repeat(\"a,\", 2000), \",\") as y}}{{/each}}{{/each}}");
    // Rendered for /content/{id}. The record title holds markup, so the page must show it escaped.
    Push(acmeToken, "/content.tpl",
         "<section><h2>{{title}}</h2><p>{{content.summary}}</p>"
         "<a href=\"__APP__{{detail_path}}\">self</a></section>");
    Push(betaToken, "/index.tpl", "<h1>Beta home</h1>");
    // The id of this record replaces {id} in the paths and expected text of the route table.
    acmeRecord = CreateContent(acmeToken, json{{"title", "First <post>"}, {"summary", "s1"}});
    acmeCookie = SignIn("acme:alice", "pw-a");
    betaCookie = SignIn("beta:bob", "pw-b");
  }

  // Uploads one file as multipart form data: a "path" field and a "file" field, sent with the
  // tenant's bearer token. The ASSERTs end only this helper on failure, not the calling test.
  void Push(const std::string& token, const std::string& path, const std::string& content) {
    auto r = NewClient()->Post(
        "/api/upload", {{"Authorization", "Bearer " + token}},
        httplib::MultipartFormDataItems{{"path", path, "", ""},
                                        {"file", content, "f", "application/octet-stream"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Each call opens a fresh client. port_override points it at a second server, as in
  // PublicSiteNeedsNoSignIn. Any method other than GET is sent as a POST with a form-encoded body.
  Page Fetch(const std::string& method, const std::string& path, httplib::Headers headers = {},
             const std::string& body = "", int port_override = 0) const {
    httplib::Client c("127.0.0.1", port_override ? port_override : port);
    c.set_read_timeout(60, 0);  // the render that hits the step limit is slow in sanitizer builds
    // Starts as an empty, failed result so that either branch below can assign it.
    httplib::Result r(nullptr, httplib::Error::Unknown);
    if (method == "GET") {
      r = c.Get(path, headers);
    } else {
      r = c.Post(path, headers, body, "application/x-www-form-urlencoded");
    }
    Page out;
    // A transport failure is recorded without stopping the test. A Page with status 0 is returned,
    // so the callers' checks fail on the status instead of reading a missing reply.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    return out;
  }

  // Adds the credentials each Who stands for, then fetches with GET.
  Page Get(const std::string& path, Who who, httplib::Headers headers = {}) const {
    switch (who) {
      case Who::kAcmeSession:
        headers.emplace("Cookie", "korvi_site=" + acmeCookie);
        break;
      case Who::kBetaSession:
        // Beta's cookie header carries a second cookie first, so the server must find korvi_site
        // among several.
        headers.emplace("Cookie", "theme=dark; korvi_site=" + betaCookie);
        break;
      case Who::kAcmeToken:
        headers.emplace("Authorization", "Bearer " + acmeToken);
        break;
      case Who::kBetaToken:
        headers.emplace("Authorization", "Bearer " + betaToken);
        break;
      case Who::kNobody:
        break;
    }
    return Fetch("GET", path, headers);
  }

  // Signs in through the form and returns the session id from the cookie.
  std::string SignIn(const std::string& user, const std::string& pass) {
    // `next` is /site/, so the server picks where to lead after sign-in. A status other than 303
    // is flagged, but the cookie is still parsed.
    Page p = Fetch("POST", "/site/_login", {},
                   "username=" + httplib::detail::encode_query_param(user) + "&password=" +
                       httplib::detail::encode_query_param(pass) + "&next=%2Fsite%2F");
    EXPECT_EQ(p.status, 303) << p.body;
    std::string cookie = p.Header("Set-Cookie");
    // Takes the text between the first '=' and the first ';'. For "korvi_site=abc; Path=/site"
    // that is "abc". Without a ';' the rest of the header is taken, and with no '=' at all, for
    // example when no Set-Cookie came back, the result is "".
    size_t eq = cookie.find('='), semi = cookie.find(';');
    return eq == std::string::npos ? "" : cookie.substr(eq + 1, semi - eq - 1);
  }

  // The tokens come from the harness, acmeRecord is the content id made in SetUp, and the cookies
  // are the session ids from SignIn.
  std::string acmeToken, betaToken, acmeRecord, acmeCookie, betaCookie;
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // After each replacement the search goes on past the inserted text, so text inside `to` that
  // matches `from` is never replaced again.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(DevSite, RoutesAnswerWithStatusTypeAndBody) {
  // `has` lists substrings the body must contain and `lacks` lists ones it must not. Both are
  // checked with plain substring search.
  struct Case {
    const char* path;
    Who who;
    int status;
    const char* type;  // prefix of Content-Type
    std::vector<std::string> has, lacks;
  };
  const Case cases[] = {
      // Sign-in and tenant isolation.
      {"/site/acme/",
       Who::kNobody,
       401,
       "text/html",
       {"action=\"/site/_login\"", "name=\"next\" value=\"/site/acme/\"", "type=\"password\""},
       {"Acme"}},
      {"/site/acme/",
       Who::kBetaSession,
       403,
       "text/html",
       {"Signed in as beta:bob; this site belongs to another tenant."},
       {"<h1>Acme"}},
      {"/site/acme/css/site.css", Who::kBetaSession, 403, "text/html", {}, {"rgb(1, 2, 3)"}},
      {"/site/beta/",
       Who::kAcmeToken,
       403,
       "text/html",
       {"This token belongs to another tenant."},
       {"Beta home"}},
      {"/site/beta/", Who::kBetaToken, 200, "text/html", {"<h1>Beta home</h1>"}, {}},
      {"/site/beta/", Who::kBetaSession, 200, "text/html", {"<h1>Beta home</h1>"}, {}},
      {"/site/acme/_events", Who::kNobody, 401, "text/plain", {"sign in first"}, {}},
      {"/site/acme/_files", Who::kBetaSession, 403, "text/html", {}, {"nav.tpl"}},
      // Pages: placeholders under /site/acme, query data, the live script.
      {"/site/acme/?q=%3Cx%3E",
       Who::kAcmeSession,
       200,
       "text/html; charset=utf-8",
       {"<h1>Acme &lt;x&gt;</h1>", "href=\"/site/acme/css/site.css\"", "href=\"/site/acme/about\"",
        "src=\"/site/acme/parts/logo.png\"", "<script data-korvi-live>", "\"/parts/nav.tpl\"",
        "_events?since="},
       {"korvi-warnings", "__ROOT__"}},
      {"/site/acme/index", Who::kAcmeSession, 200, "text/html", {"<h1>Acme </h1>"}, {}},
      {"/site/acme/index.tpl", Who::kAcmeToken, 200, "text/html", {"<h1>Acme </h1>"}, {}},
      {"/site/acme/css/site.css",
       Who::kAcmeSession,
       200,
       "text/css",
       {"h1{color:rgb(1, 2, 3)}"},
       {"script"}},
      {"/site/acme/content/{id}",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<h2>First &lt;post&gt;</h2>", "<p>s1</p>", "href=\"/site/acme/content/{id}\""},
       {}},
      {"/site/beta/content/{id}",
       Who::kBetaSession,
       404,
       "text/html",
       {"Not found: /content/{id}"},
       {"First"}},
      {"/site/acme/content/999999", Who::kAcmeSession, 404, "text/html", {}, {}},
      {"/site/acme/_files",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<a href=\"/site/acme/css/site.css\">/css/site.css</a>", "/parts/nav.tpl",
        "<td class=\"n\">22</td>"},
       {"Beta home"}},
      // Warnings: escaped in a bar, off with warnings=0.
      {"/site/acme/warn",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<div id=\"korvi-warnings\"",
        "<ul style=\"margin:2px 0;padding-left:18px\"><li>line 1: include "
        "&quot;&lt;i&gt;x.tpl&quot;: template not found (tried /&lt;i&gt;x.tpl); templates are "
        "published with push_file</li></ul>",
        "<p>warned</p>"},
       {"<i>x.tpl"}},
      {"/site/acme/warn?warnings=0",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<p>warned</p>"},
       {"korvi-warnings"}},
      // A warning that quotes the words of a stopped render is still a warning.
      {"/site/acme/quoted",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<p>kept</p>", "in {{render stopped: 1}}"},
       {"Template failed to render"}},
      {"/site/acme/empty",
       Who::kAcmeSession,
       200,
       "text/html",
       {"<div id=\"korvi-warnings\"", "data-id"},
       {}},
      // Faults.
      {"/site/acme/broken",
       Who::kAcmeSession,
       500,
       "text/html",
       {"Template failed to render", "/broken.tpl: line 1: render stopped"},
       {"<p>never</p>"}},
      {"/site/acme/loop",
       Who::kAcmeSession,
       500,
       "text/html",
       {"Template failed to render", "extends cycle: /loop.tpl -&gt; /loop2.tpl -&gt; /loop.tpl"},
       {"<p>never</p>"}},
      // Browsers ask for an icon on every new page: no error for it.
      {"/favicon.ico", Who::kNobody, 204, "", {}, {"{", "not found"}},
      {"/site/acme/missing",
       Who::kAcmeSession,
       404,
       "text/html",
       {"Not found: /missing", "/missing.tpl", "push_file", "data-korvi-live"},
       {}},
      {"/site/acme/parts/", Who::kAcmeSession, 404, "text/html", {"/parts/index.tpl"}, {}},
      {"/site/acme/%2e%2e/beta/index.tpl",
       Who::kAcmeSession,
       400,
       "text/html",
       {"path must not contain &quot;..&quot;"},
       {}},
      {"/site/acme/a%5Cb.css", Who::kAcmeSession, 400, "text/html", {"backslash"}, {}},
      {"/site/acme/a%01b.css", Who::kAcmeSession, 400, "text/html", {"control character"}, {}},
  };
  // Each case runs as its own request. SCOPED_TRACE tags any failure with the path that was
  // actually sent.
  for (const Case& c : cases) {
    // For the beta case this sends acme's record id under beta's site, and the expected 404 shows
    // one tenant cannot reach another tenant's records.
    std::string path = Replace(c.path, "{id}", acmeRecord);
    SCOPED_TRACE(path);
    Page p = Get(path, c.who);
    EXPECT_EQ(p.status, c.status) << p.body;
    // With an empty prefix, as in the favicon case, any Content-Type passes, including none at
    // all, since Header then returns "".
    EXPECT_TRUE(p.Header("Content-Type").starts_with(c.type)) << p.Header("Content-Type");
    // Expected text also gets {id} replaced, as in the self link of the content page.
    for (const auto& s : c.has)
      EXPECT_NE(p.body.find(Replace(s, "{id}", acmeRecord)), std::string::npos) << s << "\n"
                                                                                << p.body;
    // Unlike `has`, the `lacks` strings are searched as written, with no {id} replaced.
    for (const auto& s : c.lacks) EXPECT_EQ(p.body.find(s), std::string::npos) << s;
  }
}

TEST_F(DevSite, SiteWithoutSlashRedirectsAndRootLeadsToTheSignedInTenant) {
  // Without the trailing slash the answer is a permanent redirect, even with no sign-in.
  Page p = Get("/site/acme", Who::kNobody);
  EXPECT_EQ(p.status, 301);
  EXPECT_EQ(p.Header("Location"), "/site/acme/");
  p = Get("/site/", Who::kBetaSession);
  EXPECT_EQ(p.status, 303);
  EXPECT_EQ(p.Header("Location"), "/site/beta/");
  // Without a session the site root itself shows the sign-in form with status 200.
  p = Get("/site/", Who::kNobody);
  EXPECT_EQ(p.status, 200);
  EXPECT_NE(p.body.find("action=\"/site/_login\""), std::string::npos);
}

// A request under /site/ that no route takes is answered by the site, as a
// page; elsewhere the API's JSON fault stays.
TEST_F(DevSite, RequestsNoRouteTakesGetTheSitesPageUnderSiteAndJsonElsewhere) {
  const struct {
    const char* method;
    const char* path;
    const char* type;
    const char* has;
  } cases[] = {
      {"POST", "/site/acme/index.tpl", "text/html", "Not found: /site/acme/index.tpl"},
      {"POST", "/site/acme", "text/html", "Not found: /site/acme"},
      {"GET", "/site//index.tpl", "text/html", "Not found: /site//index.tpl"},
      {"GET", "/api/nothing", "application/json", "\"message\":\"not found\""},
      {"POST", "/sites/acme/", "application/json", "\"message\":\"not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Every request carries acme's valid session, so the 404s cannot come from a missing sign-in.
    Page p = Fetch(c.method, c.path, {{"Cookie", "korvi_site=" + acmeCookie}});
    EXPECT_EQ(p.status, 404);
    EXPECT_TRUE(p.Header("Content-Type").starts_with(c.type)) << p.Header("Content-Type");
    EXPECT_NE(p.body.find(c.has), std::string::npos) << p.body;
  }
}

TEST_F(DevSite, SignInSetsAStrictHttpOnlyCookieAndLeadsOnlyWithinTheSite) {
  struct Case {
    const char* next;
    const char* location;
  };
  // Each `next` is sent URL-encoded. Any target that is not inside acme's own site after dot
  // segments are resolved falls back to /site/acme/. Take "%2Fsite%2Facme%2Fa%2F.%2F..%2Fb": it
  // decodes to /site/acme/a/./../b, which resolves to /site/acme/b, while the query string keeps
  // its "..".
  const Case cases[] = {
      {"%2Fsite%2Facme%2Fabout%3Fq%3D1", "/site/acme/about?q=1"},
      {"%2F%2Fevil.example%2Fsite%2F", "/site/acme/"},
      {"https%3A%2F%2Fevil.example%2F", "/site/acme/"},
      {"%2Fsite%2F%2Fevil.example", "/site/acme/"},
      {"%2Fsite%2Fa%0D%0ASet-Cookie%3A%20x", "/site/acme/"},
      // Dot segments are resolved, and the result must stay in the tenant's site.
      {"%2Fsite%2F..%2F..%2Fevil", "/site/acme/"},
      {"%2Fsite%2Facme%2F..%2Fbeta%2F", "/site/acme/"},
      {"%2Fsite%2Facme%2F%252e%252E%2Fbeta%2F", "/site/acme/"},
      {"%2Fsite%2Fbeta%2Fabout", "/site/acme/"},
      {"%2Fsite%2F", "/site/acme/"},
      {"%2Fsite%2Facme", "/site/acme/"},
      {"%2Fsite%2Facme%2Fa%2F.%2F..%2Fb%3Fq%3D..%2Fx", "/site/acme/b?q=../x"},
      {"%2Fsite%2Facme%2Fdocs%2F..", "/site/acme/"},
      {"", "/site/acme/"},
  };
  // Each sign-in must hand out a session id different from the one just before it.
  std::string previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Page p = Fetch("POST", "/site/_login", {},
                   std::string("username=acme%3Aalice&password=pw-a&next=") + c.next);
    ASSERT_EQ(p.status, 303) << p.body;
    EXPECT_EQ(p.Header("Location"), c.location);
    std::string cookie = p.Header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("korvi_site=")) << cookie;
    // 11 is the length of "korvi_site=", so this cuts out the value up to the first ';'.
    std::string id = cookie.substr(11, cookie.find(';') - 11);
    EXPECT_EQ(id.size(), 43u) << cookie;
    EXPECT_NE(id, previous);
    previous = id;
    EXPECT_NE(cookie.find("; Path=/site"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Max-Age=3600"), std::string::npos) << cookie;
  }
  // The bodies are a wrong password, a user under another tenant prefix, a missing username and an
  // empty body. Each must get 401, no cookie and the same message.
  for (const char* body : {"username=acme%3Aalice&password=wrong&next=%2Fsite%2Facme%2F",
                           "username=beta%3Aalice&password=pw-a", "password=pw-a", ""}) {
    SCOPED_TRACE(body);
    Page p = Fetch("POST", "/site/_login", {}, body);
    EXPECT_EQ(p.status, 401);
    EXPECT_EQ(p.Header("Set-Cookie"), "");
    EXPECT_NE(p.body.find("Wrong account or password."), std::string::npos);
  }
}

TEST_F(DevSite, SessionsEndAtSignOutAndExpiry) {
  ASSERT_EQ(Get("/site/acme/", Who::kAcmeSession).status, 200);
  // Appending "x" makes an id the server never issued, which must count as no session.
  EXPECT_EQ(Get("/site/acme/", Who::kNobody, {{"Cookie", "korvi_site=" + acmeCookie + "x"}}).status,
            401);
  Page out = Fetch("POST", "/site/_logout", {{"Cookie", "korvi_site=" + acmeCookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Get("/site/acme/", Who::kAcmeSession).status, 401);
  // Beta's session lasts until the token lifetime has passed.
  ASSERT_EQ(Get("/site/beta/", Who::kBetaSession).status, 200);
  // This moves the harness clock by the 3600 seconds also seen in Max-Age above, and beta's
  // still-open session must then be refused.
  now += 3600;
  EXPECT_EQ(Get("/site/beta/", Who::kBetaSession).status, 401);
}

TEST_F(DevSite, StaticFilesRevalidateByETagAndDate) {
  Page first = Get("/site/acme/css/site.css", Who::kAcmeSession);
  ASSERT_EQ(first.status, 200);
  std::string etag = first.Header("ETag"), modified = first.Header("Last-Modified");
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");
  // The ETag length is checked as a whole, with the quotes included.
  EXPECT_EQ(etag.size(), 34u) << etag;
  EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");  // the harness clock
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // An ETag match anywhere in an If-None-Match list gives 304. A date one second earlier, or one
  // that cannot be parsed, gives 200. The last case shows that a failed ETag check wins over a
  // matching date.
  const Case cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "W/\"x\", " + etag}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
  };
  for (const Case& c : cases) {
    Page p = Get("/site/acme/css/site.css", Who::kAcmeSession, c.headers);
    // Only the first header of each case is printed, which is enough to tell the cases apart.
    EXPECT_EQ(p.status, c.status) << c.headers.begin()->second;
    // A 304 must carry no body, and each 200 here must carry the file.
    EXPECT_EQ(p.body.empty(), c.status == 304);
  }
  // The clock moves before the new upload, so the changed file gets a later time as well as new
  // content. The old ETag must then no longer match.
  now += 5;
  Push(acmeToken, "/css/site.css", "h1{color:blue}");
  Page changed = Get("/site/acme/css/site.css", Who::kAcmeSession, {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "h1{color:blue}");
  EXPECT_NE(changed.Header("ETag"), etag);
}

TEST_F(DevSite, PublicSiteNeedsNoSignIn) {
  // Port 0 lets this second server take any free port. Start returns the bound port, which Fetch
  // reaches through port_override.
  ServerOptions opts;
  opts.port = 0;
  opts.logRequests = false;
  opts.http.threads = 4;
  opts.publicSite = true;
  DevServer open(*db, opts);
  auto bound = open.Start();
  ASSERT_TRUE(bound) << bound.error().message;
  Page p = Fetch("GET", "/site/acme/", {}, "", *bound);
  EXPECT_EQ(p.status, 200);
  EXPECT_NE(p.body.find("<h1>Acme </h1>"), std::string::npos);
  EXPECT_EQ(Fetch("GET", "/site/beta/", {}, "", *bound).status, 200);
  // With sign-in off, the path checks still apply, so a backslash still gives 400.
  EXPECT_EQ(Fetch("GET", "/site/acme/a%5Cb", {}, "", *bound).status, 400);
  open.Stop();
}

TEST_F(DevSite, RenderReplyCarriesNoLiveScript) {
  Reply r = Call("POST", "/api/render", acmeToken,
                 json{{"source", "<html><body><p>x</p></body></html>"}, {"name", "index.tpl"}});
  ASSERT_EQ(r.status, 200);
  // The raw reply of /api/render must hold nothing from the site's live-reload or warning markup.
  EXPECT_EQ(r.raw.find("korvi"), std::string::npos) << r.raw;
}

// Reads the event stream of `path` on a thread until `want` shows up or the
// server ends the stream.
class EventReader {
 public:
  EventReader(int port, std::string path, std::string cookie) {
    // The reader thread starts as soon as the object is built. Each chunk is appended under mu_,
    // and returning false from the callback ends the download. So stop_ is only seen when a chunk
    // arrives, the read times out or the server closes the stream.
    thread_ = std::thread([this, port, path, cookie] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      auto r =
          c.Get(path, {{"Cookie", "korvi_site=" + cookie}}, [this](const char* data, size_t n) {
            std::lock_guard lock(mu_);
            text_.append(data, n);
            return !stop_;
          });
      std::lock_guard lock(mu_);
      // Set however the request ended, whether the server closed it, the read timed out, stop_ was
      // seen or the connection failed.
      ended_ = true;
    });
  }
  // Raises stop_ under the lock and joins. The join can wait until the next chunk arrives, the
  // 20-second read timeout passes or the stream is closed.
  ~EventReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Waits up to five seconds for `want` in the stream.
  bool Saw(const std::string& want) {
    // Polls 500 times every 10 ms, which makes the five seconds.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (text_.find(want) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits up to five seconds, as Saw does, for the request on the thread to return.
  bool Ended() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (ended_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool stop_ = false, ended_ = false;
  std::thread thread_;
};

TEST_F(DevSite, PushesReachTheTenantsEventStreamsOnly) {
  // The page was made before the last push of the fixture: the stream
  // starting from its number still hears of the pushes made since.
  Page page = Get("/site/acme/", Who::kAcmeSession);
  // The live script in the page names the point in the stream where the page was made.
  size_t at = page.body.find("_events?since=");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "_events?since=". The number runs up to the next single quote in the
  // script.
  std::string since = page.body.substr(at + 14, page.body.find('\'', at) - at - 14);
  // This push comes before either stream is opened. Acme's stream, which starts from the page's
  // number, must still report it.
  Push(acmeToken, "/parts/nav.tpl", "<nav>new</nav>");
  EventReader acme(port, "/site/acme/_events?since=" + since, acmeCookie);
  // Beta's stream has no since, so it hears only the pushes made after it connects.
  EventReader beta(port, "/site/beta/_events", betaCookie);
  EXPECT_TRUE(acme.Saw("retry: 1000\n\n"));
  EXPECT_TRUE(acme.Saw("data: {\"paths\":[\"/parts/nav.tpl\"]}\n\n"));
  // Fatal, because the checks below need beta's stream to be open before the next pushes are made.
  ASSERT_TRUE(beta.Saw("retry: 1000\n\n"));
  Push(acmeToken, "/css/site.css", "h1{}");
  Push(betaToken, "/b.css", "p{}");
  EXPECT_TRUE(acme.Saw("data: {\"paths\":[\"/css/site.css\"]}\n\n"));
  EXPECT_TRUE(beta.Saw("data: {\"paths\":[\"/b.css\"]}\n\n"));
  // Acme's push of site.css must never appear in beta's stream.
  EXPECT_EQ(beta.Text().find("site.css"), std::string::npos) << beta.Text();
  // Stopping the server ends the open streams at once.
  server->Stop();
  // Both readers must see their request end within five seconds of the server stopping.
  EXPECT_TRUE(acme.Ended());
  EXPECT_TRUE(beta.Ended());
}

}  // namespace
}  // namespace korvi::dev::testing
