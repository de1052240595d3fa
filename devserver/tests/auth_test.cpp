/*
 * Tests for signing in and for access to the tenant and credential APIs, run through the Harness
 * fixture. `now` is the server's clock, which a test moves by hand, and `Call` returns the status
 * and parsed body of one request. The tests cover login tokens that expire, a throttle on failed
 * sign-ins shared by the API and the site form, forged or misplaced tokens, credentials whose
 * scopes limit them until they are revoked, and the rule that one tenant never reaches another's
 * data. Two unit tests check base64url decoding and the parsing of account specs.
 */
#include <chrono>

#include "harness.h"

namespace korvi::dev::testing {
namespace {

using DevAuth = Harness;

// The clock starts at 1700000000, so a login now carries expiresAt 1700003600; the token is then
// used on a tenant route to show it is accepted.
TEST_F(DevAuth, LoginIssuesExpiringBearerToken) {
  Reply r = Call("POST", "/api/login", "", json{{"username", "acme:alice"}, {"password", "pw-a"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["tokenType"], "Bearer");
  EXPECT_EQ(r.body["username"], "acme:alice");
  EXPECT_EQ(r.body["expiresAt"], 1700000000 + 3600);
  std::string token = r.body["token"];
  EXPECT_EQ(Call("GET", "/api/tenant/v1/tags", token).status, 200);

  // At 3599 s the clock is one second short of expiresAt, so the token still works; the next step
  // lands exactly on expiresAt.
  now += 3599;
  EXPECT_EQ(Call("GET", "/api/tenant/v1/tags", token).status, 200);
  now += 1;  // the token expires at exp
  Reply expired = Call("GET", "/api/tenant/v1/tags", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, (json{{"code", 401}, {"message", "invalid or expired token"}}));
}

// Wrong password, right password under another tenant, a name without a tenant, and a missing
// password all get the same 401 text, so the reply never says which part was wrong; only a
// malformed body gets a 400 with its own message.
TEST_F(DevAuth, LoginRefusesWrongCredentialsAndBadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"username":"acme:alice","password":"wrong"})", 401, "invalid username or password"},
      {R"({"username":"beta:alice","password":"pw-a"})", 401, "invalid username or password"},
      {R"({"username":"alice","password":"pw-a"})", 401, "invalid username or password"},
      {R"({"username":"acme:alice"})", 401, "invalid username or password"},
      {R"({"username":"acme:alice","password":7})", 400, "password must be a string"},
      {R"({"username":"acme:alice")", 400, "request body is not valid JSON"},
      {R"(["acme:alice","pw-a"])", 400, "request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/login", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, (json{{"code", c.status}, {"message", c.message}})) << c.body;
  }
}

// Sign-ins through either route: the API login (JSON) and the site form.
class DevThrottle : public Harness {
 protected:
  // Going by the assertions below, these are five free failures, a first delay of 1 s, a cap of 4
  // s on the delay, and a 60 s window after which failures are forgotten.
  void Configure(ServerOptions& o) override {
    o.loginThrottle = ThrottleLimits{5, std::chrono::seconds(1), std::chrono::seconds(4),
                                     std::chrono::seconds(60)};
  }
  // Returns 0 when no reply arrived, so a dropped connection fails the status comparison in the
  // test. On 429 it also checks that the message quotes the same number of seconds as the
  // Retry-After header.
  int Api(const std::string& user, const std::string& pass, std::string* retry = nullptr) {
    auto r = NewClient()->Post("/api/login", json{{"username", user}, {"password", pass}}.dump(),
                               "application/json");
    if (!r) return 0;
    if (retry) *retry = r->get_header_value("Retry-After");
    if (r->status == 429) {
      EXPECT_EQ(json::parse(r->body, nullptr, false),
                (json{{"code", 429},
                      {"message", "too many failed sign-ins; try again in " +
                                      r->get_header_value("Retry-After") + " s"}}));
    }
    return r->status;
  }
  // The site form answers a good sign-in with 303, a redirect, where the API answers 200. A
  // throttled form reply is checked only for its notice text.
  int Form(const std::string& user, const std::string& pass) {
    auto r = NewClient()->Post("/site/_login",
                               "username=" + httplib::detail::encode_query_param(user) +
                                   "&password=" + httplib::detail::encode_query_param(pass),
                               "application/x-www-form-urlencoded");
    if (!r) return 0;
    if (r->status == 429) {
      EXPECT_NE(r->body.find("Too many failed sign-ins; try again in"), std::string::npos);
    }
    return r->status;
  }
};

// Trace: five wrong passwords give 401; the sixth try gets 429 with Retry-After 1 even with the
// right password, and the form route shares the lock. After 1 s both routes let the owner in. The
// address keeps its five failures, so each later failure is still judged (401) and then locks the
// address for 2 s and then 4 s, whatever account name is tried. After 61 s all of these have left
// the window.
TEST_F(DevThrottle, FailedSignInsLockTheAccountAndTheAddressOnBothRoutesForAGrowingDelay) {
  // Five failures are free; then even the right password waits.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Api("acme:alice", "guess" + std::to_string(i)), 401);
  std::string retry;
  EXPECT_EQ(Api("acme:alice", "pw-a", &retry), 429);
  EXPECT_EQ(retry, "1");
  EXPECT_EQ(Form("acme:alice", "pw-a"), 429);
  now += 1;  // the lock has passed: the owner gets in on both routes
  EXPECT_EQ(Api("acme:alice", "pw-a"), 200);
  EXPECT_EQ(Form("acme:alice", "pw-a"), 303);

  // The address keeps its count across account names; each further failure
  // doubles the delay (up to the cap).
  EXPECT_EQ(Form("beta:nobody", "x"), 401);
  // The lock from the single failure above shows that the address count outlived alice's two
  // successful sign-ins.
  EXPECT_EQ(Api("beta:bob", "pw-b", &retry), 429);
  EXPECT_EQ(retry, "2");
  now += 2;
  EXPECT_EQ(Form("beta:someone", "x"), 401);
  EXPECT_EQ(Form("beta:bob", "pw-b"), 429);
  now += 4;
  EXPECT_EQ(Form("beta:other", "x"), 401);
  EXPECT_EQ(Api("beta:bob", "pw-b", &retry), 429);
  EXPECT_EQ(retry, "4");

  // Failures older than the window are forgotten.
  now += 61;
  // Four failures stay below the five free ones, so the right password is let in.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Api("beta:bob", "guess"), 401);
  EXPECT_EQ(Api("beta:bob", "pw-b"), 200);
}

// A login token is split at its first dot into payload and signature. Every forgery here must get
// the same vague 401. A login token on the credential API and a credential on the login API are
// refused, each with the message of the route family it was sent to.
TEST_F(DevAuth, ContentApiRefusesMissingForgedAndMisplacedTokens) {
  std::string good = AcmeToken();
  size_t dot = good.find('.');
  // Same signature over a payload that claims another tenant.
  std::string other_payload =
      Base64UrlEncode(json{{"account", "alice"}, {"exp", 1800000000}, {"tenant", "beta"}}.dump());
  // `good.substr(dot)` keeps the dot and acme's signature, so the forged token pairs that
  // signature with beta's claims.
  std::string forged_payload = other_payload + good.substr(dot);
  // A well-formed token signed with another key.
  TokenSigner stranger("another-key", 3600, [] { return int64_t{1700000000}; });
  std::string credential = NewCredentialFor("acme");

  struct Case {
    std::string what, path, token, message;
  } cases[] = {
      {"no token", "/api/tenant/v1/contents", "", "missing bearer token"},
      {"garbage", "/api/tenant/v1/contents", "not-a-token", "invalid or expired token"},
      {"changed payload", "/api/tenant/v1/contents", forged_payload, "invalid or expired token"},
      {"changed signature", "/api/tenant/v1/contents", good.substr(0, good.size() - 2) + "AA",
       "invalid or expired token"},
      {"wrong key", "/api/tenant/v1/contents", stranger.Issue("acme", "alice"),
       "invalid or expired token"},
      {"credential on the login api", "/api/tenant/v1/contents", credential,
       "invalid or expired token"},
      {"login token on the credential api", "/api/mcp/v1/contents", good,
       "invalid or revoked credential"},
      {"unknown credential", "/api/mcp/v1/cates/tree", "kvc_unknown",
       "invalid or revoked credential"},
  };
  for (const auto& c : cases) {
    Reply r = Call("GET", c.path, c.token);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, (json{{"code", 401}, {"message", c.message}})) << c.what;
  }
  // The same credential is accepted on its own route, so the refusal above came from the route and
  // not from the credential.
  EXPECT_EQ(Call("GET", "/api/mcp/v1/contents", credential).status, 200);
}

// The exchange answers a refusal with HTTP 200 and code 401 in the body, unlike the bearer routes;
// only a body that is not valid JSON gets a real 400.
TEST_F(DevAuth, CredentialExchangeReportsTenantAndScopesUntilRevoked) {
  std::string secret = NewCredentialFor("acme", {"content:read", "editor"});
  Reply ok = Call("POST", "/api/mcp/v1/credential/exchange", "", json{{"token", secret}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      (json{
          {"code", 0},
          {"message", "ok"},
          {"data",
           {{"tenant_id", "acme"}, {"type", "tenant"}, {"scopes", {"content:read", "editor"}}}}}));

  json refused{{"code", 401}, {"message", "invalid or revoked credential"}};
  Reply unknown = Call("POST", "/api/mcp/v1/credential/exchange", "", json{{"token", "kvc_x"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, refused);

  // `lastCredentialId` names the credential made by the last NewCredentialFor. Revoking it in the
  // store takes effect on the very next request, on the exchange and on the scoped routes alike.
  ASSERT_TRUE(db->RevokeCredential(lastCredentialId, now.load()));
  Reply revoked = Call("POST", "/api/mcp/v1/credential/exchange", "", json{{"token", secret}});
  EXPECT_EQ(revoked.body, refused);
  EXPECT_EQ(Call("GET", "/api/mcp/v1/tags", secret).status, 401);

  Reply bad = Call("POST", "/api/mcp/v1/credential/exchange", "", std::string("{\"token\":"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["code"], 400);
}

// A credential holding only content:read can read. Creating a tag is refused with a message that
// names content:write, and the editor's render route is refused as well.
TEST_F(DevAuth, CredentialScopesLimitWhatItMayDo) {
  std::string reader = NewCredentialFor("acme", {"content:read"});
  EXPECT_EQ(Call("GET", "/api/mcp/v1/contents", reader).status, 200);
  Reply write = Call("POST", "/api/mcp/v1/tags", reader, json{{"name", "x"}});
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(write.body,
            (json{{"code", 403}, {"message", "credential lacks the scope content:write"}}));
  Reply editor = Call("POST", "/api/mcp/v1/editor/api/render", reader, json{{"source", "x"}});
  EXPECT_EQ(editor.status, 403);
}

// The category is added straight into the store for acme. Beta is tried through both route
// families, once with a login token and once with a credential.
TEST_F(DevAuth, TenantNeverSeesOrChangesAnotherTenantsData) {
  std::string acme = AcmeToken(), beta = BetaToken();
  ASSERT_TRUE(db->SetSetting("mcp.content.delete_enable", "true"));
  auto cate = db->AddCate("acme", std::nullopt, "News", "news", "list", 1);
  ASSERT_TRUE(cate);
  std::string cate_id = std::to_string(*cate);
  std::string id = CreateContent(acme, json{{"title", "secret plan"}, {"cate_ids", {cate_id}}});
  std::string tag =
      Call("POST", "/api/tenant/v1/tags", acme, json{{"name", "acme-tag"}}).body["data"]["id"];
  std::string beta_cred = NewCredentialFor("beta");

  json not_found{{"code", 404}, {"message", "content not found"}};
  for (const auto& [base, token] : {std::pair{std::string("/api/tenant/v1"), beta},
                                    std::pair{std::string("/api/mcp/v1"), beta_cred}}) {
    // Another tenant's content answers exactly as a missing id does, so reads, changes and deletes
    // do not even reveal that it exists.
    EXPECT_EQ(Call("GET", base + "/contents/" + id, token).body, not_found) << base;
    EXPECT_EQ(Call("PUT", base + "/contents/" + id, token, json{{"title", "mine"}}).body,
              not_found);
    EXPECT_EQ(Call("DELETE", base + "/contents/" + id, token).body, not_found);
    Reply list = Call("GET", base + "/contents?keyword=secret", token);
    EXPECT_EQ(list.body["data"]["total"], 0);
    EXPECT_EQ(Call("GET", base + "/cates/tree", token).body["data"], json::array());
    EXPECT_EQ(Call("GET", base + "/cates/" + cate_id + "/fields", token).status, 404);
    EXPECT_EQ(Call("GET", base + "/tags", token).body["data"], json::array());
    // Linking another tenant's category or tag is refused like an unknown id.
    Reply link =
        Call("POST", base + "/contents", token, json{{"title", "t"}, {"cate_ids", {cate_id}}});
    EXPECT_EQ(link.status, 400);
    // A foreign category id gets the same message an unknown one gets.
    EXPECT_EQ(link.body["message"], "cate_ids holds an unknown id \"" + cate_id + "\"");
    EXPECT_EQ(
        Call("POST", base + "/contents", token, json{{"title", "t"}, {"tag_ids", {tag}}}).status,
        400);
  }
  Reply mine = Call("GET", "/api/tenant/v1/contents/" + id, acme);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body["data"]["title"], "secret plan");
}

// The round trip covers the empty string, remainders of one, two and three bytes, a full group,
// and bytes 0x00, 0xff and 0xfe that are not text.
TEST(DevAuthUnit, Base64UrlRoundTripsAndRejectsNonCanonicalText) {
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\xfe", 3)}) {
    auto back = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(Base64UrlDecode("YR"));    // stray bits in the last character
  EXPECT_FALSE(Base64UrlDecode("Y"));     // a lone character holds no byte
  EXPECT_FALSE(Base64UrlDecode("Y+=="));  // not the URL alphabet
}

// In "acme:alice=p=w:d" the tenant ends at the first ':' and the name at the first '=', and the
// rest, with its further '=' and ':', is the password.
TEST(DevAuthUnit, AccountSpecs) {
  auto a = ParseAccount("acme:alice=p=w:d");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tenant, "acme");
  EXPECT_EQ(a->name, "alice");
  EXPECT_EQ(a->password, "p=w:d");
  // These lack, in turn, a password, a tenant, a non-empty tenant and a non-empty name.
  for (const char* bad : {"acme:alice", "alice=pw", ":alice=pw", "acme:=pw"}) {
    EXPECT_FALSE(ParseAccount(bad)) << bad;
  }
  // An empty item between commas is skipped, but a single broken item makes the whole list fail.
  auto list = ParseAccountList("a:x=1,,b:y=2");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(ParseAccountList("a:x=1,broken"));
}

}  // namespace
}  // namespace korvi::dev::testing
