/*
 * Drives the tenant content API of the in-process server over real HTTP through the Harness
 * fixture, logged in as the acme tenant. SetUp seeds a two-level category tree and one required
 * custom field directly in the store. Each test then creates or reads categories, tags and content
 * records through Call or CreateContent and checks the JSON envelope of code, message and data.
 * Ids travel as strings, so tests compare returned ids against the string forms kept in newsId and
 * subId.
 */
#include <set>
#include <thread>

#include "harness.h"

namespace korvi::dev::testing {
namespace {

class DevContent : public Harness {
 protected:
  // Harness::SetUp has to run first: it opens the store and starts the server, and AcmeToken logs
  // in over HTTP.
  void SetUp() override {
    Harness::SetUp();
    token = AcmeToken();
    auto news = db->AddCate("acme", std::nullopt, "News", "news", "list", 1);
    // The second category takes the first one's id as its parent, so the tree read later nests
    // Company under News.
    auto sub = db->AddCate("acme", *news, "Company", "company", "list", 1);
    ASSERT_TRUE(news && sub);
    // Kept as strings because the API returns every id as a JSON string, as the tree and filter
    // checks compare them.
    newsId = std::to_string(*news);
    subId = std::to_string(*sub);
    // The field is marked required with no options and sort 1; the fields read in the first test
    // must echo exactly these six values.
    ASSERT_TRUE(db->AddCateField("acme", *sub, {"price", "Price", "number", true, {}, 1}));
  }

  // `query` is appended as given, so it must start with "?"; the result is data.total, the count
  // of every match rather than one page.
  int64_t Total(const std::string& query = "") const {
    return Call("GET", "/api/tenant/v1/contents" + query, token).body["data"]["total"];
  }

  std::string token, newsId, subId;
};

TEST_F(DevContent, EveryReadReturnsTheEnvelopeWithItsPayload) {
  Reply tree = Call("GET", "/api/tenant/v1/cates/tree", token);
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body["code"], 0);
  EXPECT_EQ(tree.body["message"], "ok");
  const json& root = tree.body["data"][0];
  EXPECT_EQ(root["id"], newsId);
  EXPECT_EQ(root["slug"], "news");
  EXPECT_EQ(root["children"][0]["id"], subId);
  // A leaf still carries an empty children array rather than omitting the key.
  EXPECT_EQ(root["children"][0]["children"], json::array());

  Reply fields = Call("GET", "/api/tenant/v1/cates/" + subId + "/fields", token);
  EXPECT_EQ(fields.body["data"]["cate"]["slug"], "company");
  EXPECT_EQ(fields.body["data"]["fields"], (json::array({{{"key", "price"},
                                                          {"label", "Price"},
                                                          {"type", "number"},
                                                          {"required", true},
                                                          {"options", json::array()},
                                                          {"sort", 1}}})));

  // With no records the list still reports the defaults page 1 and size 20.
  Reply list = Call("GET", "/api/tenant/v1/contents", token);
  EXPECT_EQ(list.body["data"],
            (json{{"list", json::array()}, {"total", 0}, {"page", 1}, {"size", 20}}));

  // A non-numeric id, an unknown id, an unknown category and an unknown route all answer 404 with
  // the same envelope shape.
  for (const char* path : {"/api/tenant/v1/contents/999", "/api/tenant/v1/contents/abc",
                           "/api/tenant/v1/cates/999/fields", "/api/tenant/v1/nothing"}) {
    Reply r = Call("GET", path, token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["code"], 404) << path;
    EXPECT_TRUE(r.body["message"].is_string()) << path;
  }
}

TEST_F(DevContent, RecordRoundTripsAndPutOverwritesWholly) {
  std::string tag =
      Call("POST", "/api/tenant/v1/tags", token, json{{"name", "hot"}}).body["data"]["id"];
  json in{{"title", "Launch"},
          {"superscript", "NEW"},
          {"subtitle", "sub"},
          {"summary", "short"},
          {"body", "<p>x</p>"},
          {"cover", "/a.png"},
          {"covers", {"/a.png", "/b.png"}},
          {"author", "ann"},
          {"source", "wire"},
          {"status", "published"},
          {"is_top", true},
          {"is_recommend", true},
          {"sort", 5},
          {"fields", R"({"price":9})"},
          {"published_at", 1700000001},
          {"cate_ids", {newsId, subId}},
          {"primary_cate", subId},
          {"tag_ids", {tag}},
          {"tag_names", {"hot"}},
          {"link_url", "https://x"},
          {"seo_title", "st"},
          {"seo_keywords", "a,b"},
          {"seo_desc", "sd"}};
  Reply created = Call("POST", "/api/tenant/v1/contents", token, in);
  ASSERT_EQ(created.status, 200) << created.raw;
  json record = created.body["data"];
  std::string id = record["id"];
  // Every input key must come back unchanged, including fields as JSON text and the category and
  // tag ids as strings.
  for (auto& [key, value] : in.items()) EXPECT_EQ(record[key], value) << key;
  // The server's clock is the harness's `now`, which starts at 1700000000.
  EXPECT_EQ(record["created_at"], 1700000000);

  // Moving the clock by 10 lets updated_at (1700000010) be told apart from created_at.
  now += 10;
  // The body holds only a title, so every other field falls back to its default rather than
  // keeping the created value.
  Reply updated = Call("PUT", "/api/tenant/v1/contents/" + id, token, json{{"title", "Renamed"}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  json after = Call("GET", "/api/tenant/v1/contents/" + id, token).body["data"];
  EXPECT_EQ(after["title"], "Renamed");
  EXPECT_EQ(after["summary"], "");  // fields left out of a PUT are cleared
  // A record with no status is a draft.
  EXPECT_EQ(after["status"], "draft");
  EXPECT_EQ(after["cate_ids"], json::array());
  EXPECT_EQ(after["tag_ids"], json::array());
  // Custom fields default to the text "{}", not to an empty string.
  EXPECT_EQ(after["fields"], "{}");
  EXPECT_EQ(after["published_at"], nullptr);
  // created_at survives the overwrite; only updated_at follows the clock.
  EXPECT_EQ(after["created_at"], 1700000000);
  EXPECT_EQ(after["updated_at"], 1700000010);
}

TEST_F(DevContent, PagingDefaultsAndCaps) {
  // 25 records fill one default page of 20 and leave 5 for page 2.
  for (int i = 0; i < 25; ++i) CreateContent(token, json{{"title", "t" + std::to_string(i)}});
  struct Case {
    std::string query;
    size_t items;
    int64_t page, size;
  } cases[] = {
      {"", 20, 1, 20},
      {"?page=2", 5, 2, 20},
      {"?size=500", 25, 1, 200},
      {"?size=0&page=0", 20, 1, 20},
      {"?page=3&size=10", 5, 3, 10},
      {"?page=9", 0, 9, 20},
      {"?size=-4", 20, 1, 20},
  };
  for (const auto& c : cases) {
    Reply r = Call("GET", "/api/tenant/v1/contents" + c.query, token);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body["data"]["list"].size(), c.items) << c.query;
    EXPECT_EQ(r.body["data"]["total"], 25) << c.query;
    EXPECT_EQ(r.body["data"]["page"], c.page) << c.query;
    EXPECT_EQ(r.body["data"]["size"], c.size) << c.query;
  }
  // Newest first, and no record on two pages.
  std::set<std::string> seen;
  // Pages of 10 hold 10, 10 and 5 records, and the set must end with all 25 distinct ids.
  for (int page = 1; page <= 3; ++page) {
    auto list = Call("GET", "/api/tenant/v1/contents?size=10&page=" + std::to_string(page), token)
                    .body["data"]["list"];
    for (const auto& item : list) EXPECT_TRUE(seen.insert(item["id"]).second);
  }
  EXPECT_EQ(seen.size(), 25u);
  // Values that are not plain integers, and unknown statuses, are refused with 400, unlike
  // out-of-range numbers, which are adjusted.
  for (const char* bad : {"?page=x", "?size=1e3", "?status=archived"}) {
    Reply r = Call("GET", std::string("/api/tenant/v1/contents") + bad, token);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["code"], 400) << bad;
  }
}

TEST_F(DevContent, FiltersSelectMatchingRecords) {
  std::string tag =
      Call("POST", "/api/tenant/v1/tags", token, json{{"name", "hot"}}).body["data"]["id"];
  // This record has no status, so it counts as the one draft below.
  CreateContent(token, json{{"title", "Apple pie"}, {"cate_ids", {newsId}}, {"is_top", true}});
  CreateContent(token, json{{"title", "Banana bread"},
                            {"cate_ids", {subId}},
                            {"status", "published"},
                            {"tag_ids", {tag}}});
  CreateContent(token, json{{"title", "Cherry apple"},
                            {"status", "offline"},
                            {"is_recommend", true},
                            {"tag_ids", {tag}}});
  struct Case {
    std::string query;
    int64_t total;
  } cases[] = {
      {"?cate_id=" + newsId, 1}, {"?cate_id=" + subId, 1},
      {"?keyword=apple", 2},     {"?keyword=BREAD", 1},
      {"?status=published", 1},  {"?status=draft", 1},
      {"?tag_id=" + tag, 2},     {"?top=1", 1},
      {"?recommend=1", 1},       {"?tag_id=" + tag + "&status=offline", 1},
      {"?cate_id=424242", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Total(c.query), c.total) << c.query;
}

TEST_F(DevContent, CreatingAnExistingTagReturnsIt) {
  Reply first = Call("POST", "/api/tenant/v1/tags", token, json{{"name", "Hot News"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["data"]["name"], "Hot News");
  // The slug is the lowercased name with the space turned into a hyphen.
  EXPECT_EQ(first.body["data"]["slug"], "hot-news");
  Reply again =
      Call("POST", "/api/tenant/v1/tags", token, json{{"name", " Hot News "}, {"slug", "other"}});
  EXPECT_EQ(again.body["data"], first.body["data"]);
  Reply chinese = Call("POST", "/api/tenant/v1/tags", token, json{{"name", "热门"}});
  // A name with no ASCII letters gets a slug built from "tag-" and the tag's id.
  EXPECT_EQ(chinese.body["data"]["slug"], "tag-" + chinese.body["data"]["id"].get<std::string>());
  // Only two tags exist: the padded repeat created nothing.
  EXPECT_EQ(Call("GET", "/api/tenant/v1/tags", token).body["data"].size(), 2u);
  // The same name in another tenant is another tag.
  Reply beta = Call("POST", "/api/tenant/v1/tags", BetaToken(), json{{"name", "Hot News"}});
  EXPECT_NE(beta.body["data"]["id"], first.body["data"]["id"]);

  // A blank name, a missing name, a non-string name and a non-object body are each refused.
  for (const char* bad : {R"({"name":"  "})", R"({"slug":"x"})", R"({"name":3})", "[]"}) {
    Reply r = Call("POST", "/api/tenant/v1/tags", token, std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["code"], 400) << bad;
  }
}

TEST_F(DevContent, DeleteIsRefusedUntilTheSettingIsOn) {
  std::string id = CreateContent(token, json{{"title", "keep me"}});
  Reply refused = Call("DELETE", "/api/tenant/v1/contents/" + id, token);
  EXPECT_EQ(refused.status, 403);
  // Both the status and the body name the setting that enables deletion.
  EXPECT_EQ(refused.body,
            (json{{"code", 403},
                  {"message", "content deletion is disabled (mcp.content.delete_enable)"}}));
  // The refused delete left the record in place.
  EXPECT_EQ(Call("GET", "/api/tenant/v1/contents/" + id, token).status, 200);

  ASSERT_TRUE(db->SetSetting("mcp.content.delete_enable", "true"));
  Reply deleted = Call("DELETE", "/api/tenant/v1/contents/" + id, token);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, (json{{"code", 0}, {"message", "ok"}, {"data", {{"id", id}}}}));
  EXPECT_EQ(Call("GET", "/api/tenant/v1/contents/" + id, token).status, 404);
  // A second delete of the same id finds nothing.
  EXPECT_EQ(Call("DELETE", "/api/tenant/v1/contents/" + id, token).status, 404);
}

TEST_F(DevContent, MalformedBodiesAreRefusedAndStoreNothing) {
  std::string id = CreateContent(token, json{{"title", "original"}, {"summary", "s"}});
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"title":"x",)", "request body is not valid JSON"},
      {R"(["title"])", "request body must be a JSON object"},
      {R"({"summary":"no title"})", "title is required"},
      {R"({"title":"   "})", "title is required"},
      {R"({"title":5})", "title must be a string, got number"},
      {R"({"title":"x","is_top":"yes"})", "is_top must be a boolean, got string"},
      {R"({"title":"x","sort":1.5})", "sort must be an integer, got number"},
      {R"({"title":"x","published_at":"now"})", "published_at must be an integer, got string"},
      {R"({"title":"x","covers":"a.png"})", "covers must be an array of strings"},
      {R"({"title":"x","cate_ids":[1]})", "cate_ids must be an array of strings"},
      {R"({"title":"x","cate_ids":["abc"]})", "cate_ids holds an unknown id \"abc\""},
      {R"({"title":"x","cate_ids":["999"]})", "cate_ids holds an unknown id \"999\""},
      {R"({"title":"x","tag_ids":["7"]})", "tag_ids holds an unknown id \"7\""},
      {R"({"title":"x","fields":"{oops"})", "fields must be the text of a JSON object"},
      {R"({"title":"x","fields":"[1]"})", "fields must be the text of a JSON object"},
      {R"({"title":"x","fields":{"a":1}})", "fields must be a string, got object"},
      {R"({"title":"x","status":"archived"})",
       "status must be draft, published or offline, got \"archived\""},
      {R"({"title":"x","primary_cate":"1"})", "primary_cate \"1\" is not in cate_ids"},
  };
  for (const auto& c : cases) {
    // Each body is sent both as a create and as an overwrite of the existing record, and both must
    // fail with the same exact message.
    for (const auto& [method, path] : {std::pair{"POST", std::string("/api/tenant/v1/contents")},
                                       std::pair{"PUT", "/api/tenant/v1/contents/" + id}}) {
      Reply r = Call(method, path, token, c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body;
      EXPECT_EQ(r.body, (json{{"code", 400}, {"message", c.message}})) << method << " " << c.body;
    }
  }
  // Validation rejects every body before anything is written: no record was added, and the PUTs
  // left the original title and summary unchanged.
  EXPECT_EQ(Total(), 1);
  json kept = Call("GET", "/api/tenant/v1/contents/" + id, token).body["data"];
  EXPECT_EQ(kept["title"], "original");
  EXPECT_EQ(kept["summary"], "s");
}

TEST_F(DevContent, OversizedBodyIsRefusedWithAnEnvelope) {
  // One byte past 16 MiB, that is 16,777,217 bytes.
  std::string big(16u * 1024 * 1024 + 1, 'x');
  Reply r = Call("POST", "/api/tenant/v1/contents", token, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, (json{{"code", 413}, {"message", "request body too large"}}));
  // The refused body created no record.
  EXPECT_EQ(Total(), 0);
}

TEST_F(DevContent, ConcurrentWritersLoseNoRecord) {
  // 8 threads of 50 posts each make 400 creates, all filed under the sub-category.
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own client rather than sharing one.
      auto client = NewClient();
      httplib::Headers h{{"Authorization", "Bearer " + token}};
      for (int i = 0; i < kEach; ++i) {
        json body{{"title", "w" + std::to_string(t) + "-" + std::to_string(i)},
                  {"cate_ids", {subId}}};
        auto r = client->Post("/api/tenant/v1/contents", h, body.dump(), "application/json");
        // A failed request is counted rather than asserted, so the thread keeps posting and the
        // total is checked after all threads join.
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        // The set of ids is shared across threads, so every insert holds the mutex.
        std::lock_guard lock(mu);
        ids.insert(json::parse(r->body)["data"]["id"].get<std::string>());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 400 distinct ids show that no two creates got the same id.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(Total(), kThreads * kEach);
  // The category filter also finds all 400, so no record lost its category link.
  EXPECT_EQ(Total("?cate_id=" + subId), kThreads * kEach);
}

TEST_F(DevContent, CredentialApiServesTheSameRecords) {
  // The credential is stored as a digest with the harness's default scopes.
  std::string cred = NewCredentialFor("acme");
  // The record is created through the credential prefix but read back through the login API, so
  // both routes must share one store.
  std::string id = CreateContent(cred, json{{"title", "via credential"}}, "/api/mcp/v1");
  Reply viaLogin = Call("GET", "/api/tenant/v1/contents/" + id, token);
  EXPECT_EQ(viaLogin.body["data"]["title"], "via credential");
  EXPECT_EQ(Call("GET", "/api/mcp/v1/cates/tree", cred).body["data"][0]["id"], newsId);
}

}  // namespace
}  // namespace korvi::dev::testing
