// The HTTP client on an older libcurl (as macOS ships): without
// curl_url_strerror and the protocol lists by name, the client still
// refuses other schemes, also on a redirect, and words URL errors itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake/fake_server.h"
#include "http/curl_api.h"
#include "http/http.h"

namespace korvi::http {
namespace {

using fake::Answer;
using fake::FakeServer;
using fake::Recorded;
using ::testing::HasSubstr;

TEST(HttpOlderCurl, OnlyHttpAndHttpsWithoutTheNewerFunctions) {
  auto api = internal::LoadCurlApi(internal::kCurlLibrary, internal::Newer::kLeaveOut);
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(api->url_strerror, nullptr);
  EXPECT_FALSE(api->protocolsByName);
  ASSERT_TRUE(internal::InstallCurlApi(*api));
  EXPECT_FALSE(internal::InstallCurlApi(*api));  // once only

  FakeServer srv;
  srv.Reply("GET", "/new", 200, "here");
  srv.On("GET", "/old", [](const Recorded&) {
    return Answer{.status = 302, .headers = {{"Location", "/new"}}};
  });
  srv.On("GET", "/ftp", [](const Recorded&) {
    return Answer{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:1/x"}}};
  });
  const Client client(std::chrono::seconds(30));

  auto ok = client.Do({.url = srv.URL() + "/old"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "here");

  struct Case {
    std::string url;
    std::string detail;
  } cases[] = {
      {"ftp://127.0.0.1:1/x", "Protocol \"ftp\" not supported"},
      {srv.URL() + "/ftp", "Protocol \"ftp\" not supported"},
      {"http://", "URL rejected: libcurl URL error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.Do({.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.detail));
  }
}

}  // namespace
}  // namespace korvi::http
