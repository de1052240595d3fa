/*
 * Tests the template editor endpoints for render, config and upload. Each is reached both at the
 * root and under /api/mcp/v1/editor, with either a login token or an editor credential. DevEditor
 * adds Upload because Call only sends JSON bodies; Form builds the two-part form of a target path
 * and a file part. Uploaded templates are stored per tenant, and render resolves include against
 * the caller's tenant, so tests check one tenant's upload through renders by both tenants and by
 * reading the store directly.
 */
#include "harness.h"

namespace korvi::dev::testing {
namespace {

class DevEditor : public Harness {
 protected:
  // Mirrors Call for multipart bodies: a transport error records a test failure and returns a
  // Reply with status 0.
  Reply Upload(const std::string& prefix, const std::string& token,
               const httplib::MultipartFormDataItems& items) const {
    auto c = NewClient();
    auto r = c->Post(prefix + "/api/upload", {{"Authorization", "Bearer " + token}}, items);
    Reply out;
    if (!r) {
      ADD_FAILURE() << "upload: " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    // Parsing does not throw, so a body that is not JSON leaves a discarded value that fails
    // comparisons instead of aborting the test.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
};

// The file part's own name is fixed at "x.tpl"; the stored location comes only from the path part.
httplib::MultipartFormDataItems Form(const std::string& path, const std::string& content) {
  return {{"path", path, "", ""}, {"file", content, "x.tpl", "application/octet-stream"}};
}

TEST_F(DevEditor, RenderWorksUnderBothPrefixesWithEitherKindOfToken) {
  std::string login = AcmeToken(), cred = NewCredentialFor("acme", {"editor"});
  json body{{"source", "<h1>{{ title | upper }}</h1>{{ nope(1) }}"},
            {"name", "index.tpl"},
            {"data", {{"title", "a<b"}}}};
  for (const std::string prefix : {"", "/api/mcp/v1/editor"}) {
    for (const std::string& token : {login, cred}) {
      Reply r = Call("POST", prefix + "/api/render", token, body);
      // A template error still answers 200: the error travels in the body beside the partly
      // rendered html.
      ASSERT_EQ(r.status, 200) << prefix << r.raw;
      EXPECT_EQ(r.body, (json{{"html", "<h1>A&lt;B</h1>"},
                              {"error", "line 1: unknown filter or function: nope"}}));
    }
  }
  // No token at all is refused before the body is read.
  Reply none = Call("POST", "/api/render", "", body);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, (json{{"code", 401}, {"message", "missing bearer token"}}));
  // A missing source, a non-string source and truncated JSON are each refused.
  for (const char* bad : {R"({"name":"x"})", R"({"source":1})", "{"}) {
    Reply r = Call("POST", "/api/render", login, std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["code"], 400) << bad;
  }
}

TEST_F(DevEditor, ConfigIsOneJsonDocumentOfElementsAndFilters) {
  std::string cred = NewCredentialFor("acme", {"editor"});
  for (const std::string prefix : {"", "/api/mcp/v1/editor"}) {
    Reply r = Call("GET", prefix + "/api/config", cred);
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.is_object()) << r.raw;
    EXPECT_EQ(r.body["elements"][0]["name"], "article");
    EXPECT_EQ(r.body["elements"][0]["attrs"][0]["name"], "data-id");
    EXPECT_TRUE(r.body["elements"][0]["fields"].is_array());
    // The filter list holds 17 entries under both prefixes.
    EXPECT_EQ(r.body["filters"].size(), 17u);
  }
}

TEST_F(DevEditor, UploadedTemplatesBelongToTheirTenant) {
  std::string acme = AcmeToken(), beta = BetaToken();
  Reply up = Upload("/api/mcp/v1/editor", acme, Form("/partials/card.tpl", "[{{ t }}]"));
  ASSERT_EQ(up.status, 200) << up.raw;
  // size counts the 9 bytes of "[{{ t }}]".
  EXPECT_EQ(up.body, (json{{"code", 0},
                           {"message", "ok"},
                           {"data", {{"path", "/partials/card.tpl"}, {"size", 9}}}}));
  json body{{"source", "{{include \"/partials/card.tpl\" item}}"},
            {"data", {{"item", {{"t", "A"}}}}}};
  EXPECT_EQ(Call("POST", "/api/render", acme, body).body["html"], "[A]");
  Reply other = Call("POST", "/api/render", beta, body);
  // Beta cannot see acme's template, so its render yields empty html and an error naming the path
  // tried.
  EXPECT_EQ(other.body["html"], "");
  EXPECT_EQ(other.body["error"],
            "line 1: include \"/partials/card.tpl\": template not found (tried "
            "/partials/card.tpl); templates are published with push_file");

  // A second upload replaces the first; beta's own copy stays separate.
  ASSERT_EQ(Upload("", acme, Form("partials//./card.tpl", "<{{ t }}>")).status, 200);
  ASSERT_EQ(Upload("", beta, Form("/partials/card.tpl", "beta {{ t }}")).status, 200);
  EXPECT_EQ(Call("POST", "/api/render", acme, body).body["html"], "<A>");
  EXPECT_EQ(Call("POST", "/api/render", beta, body).body["html"], "beta A");
  // Reading the store directly confirms the normalized path holds the second upload.
  auto stored = db->Template("acme", "/partials/card.tpl");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "<{{ t }}>");
}

TEST_F(DevEditor, UploadRefusesBadForms) {
  std::string token = AcmeToken();
  struct Case {
    std::string what;
    httplib::MultipartFormDataItems items;
    std::string message;
  } cases[] = {
      {"no file part", {{"path", "/a.tpl", "", ""}}, "file part is required"},
      {"climbing path", Form("/../a.tpl", "x"), "path must not contain \"..\""},
      {"directory only", Form("/", "x"), "path names no file"},
      {"control character", Form("/a\n.tpl", "x"), "path holds a control character or a backslash"},
      // Upload paths and site paths are read alike: DEL is a control character too.
      {"delete character", Form("/a\x7f.tpl", "x"),
       "path holds a control character or a backslash"},
      {"backslash", Form("/a\\b.tpl", "x"), "path holds a control character or a backslash"},
      {"dot segments only", Form("/./.", "x"), "path names no file"},
  };
  for (const auto& c : cases) {
    Reply r = Upload("", token, c.items);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, (json{{"code", 400}, {"message", c.message}})) << c.what;
  }
  // A JSON body is refused even when it carries a valid path.
  Reply json_body = Call("POST", "/api/upload", token, json{{"path", "/a.tpl"}});
  EXPECT_EQ(json_body.body, (json{{"code", 400}, {"message", "body must be multipart/form-data"}}));
  auto stored = db->Template("acme", "/a.tpl");
  ASSERT_TRUE(stored);
  // None of the refused requests stored a template at "/a.tpl".
  EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace korvi::dev::testing
