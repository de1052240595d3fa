/*
 * Drives the HTTP client against an in-process FakeServer, which records every request it receives
 * and answers from handlers the test scripts per method and path, or with a JSON 404 otherwise.
 * The tests cover methods and bodies, headers, multipart uploads, statuses, body limits, timeouts,
 * cancellation, transport failures, redirects and sharing one Client between threads. A further
 * group covers loading libcurl at run time and the two escape functions. Where a test has several
 * steps it calls srv.Clear() between them, so Requests() shows only the latest call. Every failure
 * message is expected to start with "METHOD URL: ".
 */
#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_server.h"
#ifndef _WIN32
#include "http/curl_api.h"
#endif

namespace korvi::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using fake::Answer;
using fake::FakeServer;
using fake::Recorded;

// Long enough that only the tests which build their own short-timeout client ever see a timeout.
constexpr std::chrono::seconds kTimeout{30};

// Sends the request body straight back as text/plain, so a test can compare what arrived with what
// was sent without scripting each path.
Answer Echo(const Recorded& r) {
  Answer a;
  a.body = r.body;
  a.contentType = "text/plain";
  return a;
}

TEST(HttpClient, MethodsAndBodiesArriveAsSent) {
  FakeServer srv;
  srv.On("GET", "*", Echo);
  srv.On("POST", "*", Echo);
  srv.On("PUT", "*", Echo);
  srv.On("DELETE", "*", Echo);
  const Client client(kTimeout);

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string wantLength;  // "" = no Content-Length header
  };
  // These rows fix when Content-Length appears. POST and PUT send it even without a body, as "0".
  // GET and DELETE send it only when a body is given. The embedded NUL in "x\0y" must count,
  // giving 3.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, ""},
      {"POST", R"({"a":1})", "7"},
      {"POST", "", "0"},
      {"POST", std::nullopt, "0"},
      {"PUT", std::string("x\0y", 3), "3"},
      {"PUT", std::nullopt, "0"},
      {"DELETE", std::nullopt, ""},
      {"DELETE", "gone", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    // Empties the record so that each row sees exactly one request.
    srv.Clear();
    // The query is split off on arrival: path "/api/x", query "k=v".
    Request req{.method = c.method, .url = srv.URL() + "/api/x?k=v", .body = c.body};
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body.value_or(""));
    const auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, "/api/x");
    EXPECT_EQ(reqs[0].query, "k=v");
    EXPECT_EQ(reqs[0].body, c.body.value_or(""));
    EXPECT_EQ(reqs[0].Header("content-length"), c.wantLength);
    // The client adds no Content-Type of its own, and it sends no Expect header with a body.
    EXPECT_FALSE(reqs[0].HasHeader("content-type"));
    EXPECT_FALSE(reqs[0].HasHeader("expect"));
  }
}

TEST(HttpClient, HeadersPassThrough) {
  FakeServer srv;
  srv.Reply("POST", "/r", 200, "{}");
  srv.Reply("GET", "/c", 200, "{}");
  const Client client(kTimeout);

  Request post{
      .method = "POST",
      .url = srv.URL() + "/r",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok en"}},
      .body = "{}"};
  ASSERT_TRUE(client.Do(post).has_value());
  Request get{.url = srv.URL() + "/c", .headers = {{"Authorization", "Bearer t"}}};
  ASSERT_TRUE(client.Do(get).has_value());

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok en");
  // Headers belong to a single request: the first request's Content-Type must not appear on the
  // second.
  EXPECT_FALSE(reqs[1].HasHeader("content-type"));
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer t");

  // A header that would split the request is refused before anything is sent.
  srv.Clear();
  // CR LF inside a header value would start a new header line. Do must fail and still name the
  // method and URL in its message.
  Request bad{.url = srv.URL() + "/c", .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}};
  auto resp = client.Do(bad);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message, StartsWith("GET " + srv.URL() + "/c: "));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HttpClient, MultipartPartsArriveInOrderByteForByte) {
  FakeServer srv;
  srv.Reply("POST", "/editor/api/upload", 200, "");
  const Client client(kTimeout);

  // Every byte value, CR LF and a fake boundary inside, over 2 MiB.
  std::string binary = "\r\n--boundary\r\n";
  // Appends bytes cycling through 0–255 (the char cast wraps) until the size reaches 2 MiB + 7, so
  // the body ends off any round size and contains every byte value many times.
  for (int i = 0; binary.size() < 2 * 1024 * 1024 + 7; ++i) binary.push_back(static_cast<char>(i));
  Request req{.method = "POST",
              .url = srv.URL() + "/editor/api/upload",
              .headers = {{"Authorization", "Bearer t"}},
              .form = std::vector<Part>{
                  {.name = "path", .data = "/partials/页.tpl"},
                  {.name = "file",
                   .data = binary,
                   .filename = "页.tpl",
                   .contentType = "application/octet-stream"},
              }};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The boundary is the client's choice, so only the prefix is checked.
  EXPECT_THAT(reqs[0].Header("content-type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer t");
  EXPECT_FALSE(reqs[0].HasHeader("expect"));
  ASSERT_EQ(reqs[0].parts.size(), 2u);
  EXPECT_EQ(reqs[0].parts[0].name, "path");
  // A plain field has no filename, unlike the file part below.
  EXPECT_EQ(reqs[0].parts[0].filename, "");
  EXPECT_EQ(reqs[0].parts[0].content, "/partials/页.tpl");
  EXPECT_EQ(reqs[0].parts[1].name, "file");
  EXPECT_EQ(reqs[0].parts[1].filename, "页.tpl");
  EXPECT_EQ(reqs[0].parts[1].contentType, "application/octet-stream");
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(reqs[0].parts[1].content == binary) << "file content differs";
}

TEST(HttpClient, StatusCodesComeBackAsStatuses) {
  FakeServer srv;
  const Client client(kTimeout);
  // Non-2xx statuses are ordinary responses, not errors. A 204 carries an empty body.
  for (int status : {200, 201, 204, 404, 502}) {
    SCOPED_TRACE(status);
    const std::string body = status == 204 ? "" : "<html>" + std::to_string(status) + "</html>";
    // Each round re-scripts "/s", and the checks below rely on the latest Reply being the one
    // served.
    srv.Reply("GET", "/s", status, body, "text/html");
    auto resp = client.Do({.url = srv.URL() + "/s"});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, body);
    EXPECT_FALSE(resp->truncated);
  }
  // Unscripted paths get the fake's 404, and the reply headers come back.
  auto resp = client.Do({.url = srv.URL() + "/nowhere"});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 404);
  bool sawType = false;
  for (const Header& h : resp->headers) {
    // Assigned, not OR-ed: the verdict comes from the last Content-Type header in the reply.
    if (h.name == "Content-Type") sawType = h.value == "application/json";
  }
  EXPECT_TRUE(sawType);
}

TEST(HttpClient, ReadingStopsAtMaxBody) {
  constexpr std::size_t k8MiB = 8 * 1024 * 1024;
  FakeServer srv;
  std::string big(k8MiB + 1, 'a');
  // Every 4096th byte becomes a digit (i % 10), so a chunk delivered out of place would not
  // compare equal to the source.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i % 10);
  srv.Reply("GET", "/big", 200, big);
  srv.Reply("GET", "/exact", 200, big.substr(0, k8MiB));
  srv.Reply("POST", "/err", 500, std::string(2000, 'e') + "tail", "text/plain");
  const Client client(kTimeout);

  // The reply is one byte over the limit. The body must stop at exactly 8 MiB, with truncated set.
  auto resp = client.Do({.url = srv.URL() + "/big", .maxBody = k8MiB});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->truncated);
  ASSERT_EQ(resp->body.size(), k8MiB);
  EXPECT_TRUE(resp->body == big.substr(0, k8MiB));

  // A reply of exactly maxBody is not truncated: the flag means bytes were dropped, not that the
  // limit was reached.
  resp = client.Do({.url = srv.URL() + "/exact", .maxBody = k8MiB});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->body.size(), k8MiB);

  // The error excerpt: 512 bytes of a longer reply, status kept.
  resp = client.Do({.method = "POST", .url = srv.URL() + "/err", .body = "{}", .maxBody = 512});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 500);
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(resp->body, std::string(512, 'e'));
}

TEST(HttpClient, StalledReplyTimesOut) {
  FakeServer srv;
  srv.On("GET", "/stall", [](const Recorded&) { return Answer{.hang = true}; });
  // A 300 ms client against a handler that never answers. The 5 s bound below shows the timeout,
  // not the server, ends the call.
  const Client client(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  auto resp = client.Do({.url = srv.URL() + "/stall"});
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message,
              StartsWith("GET " + srv.URL() + "/stall: Operation timed out after "));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClient, CancelAbortsAHangingRequestAtOnce) {
  FakeServer srv;
  srv.On("GET", "/hang", [](const Recorded&) { return Answer{.hang = true}; });
  srv.Reply("GET", "/ok", 200, "fine");
  const Client client(kTimeout);
  const CancelToken token = CancelToken::Make();

  Result<Response> hung;
  std::thread worker([&] { hung = client.Do({.url = srv.URL() + "/hang"}, token); });
  // Cancels only after the fake has received the request, so the cancellation hits a transfer in
  // flight rather than one not yet sent.
  ASSERT_TRUE(srv.WaitForRequests(1));
  const auto start = Clock::now();
  token.Cancel();
  worker.join();
  // Well under the 30 s client timeout, so the cancellation itself ended the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message, "GET " + srv.URL() + "/hang: context canceled");

  // The server still answers others while the cancelled reply hangs.
  auto ok = client.Do({.url = srv.URL() + "/ok"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "fine");

  // A token cancelled beforehand sends nothing.
  srv.Clear();
  // The token was already cancelled above, so Do must fail before connecting.
  auto early = client.Do({.method = "POST", .url = srv.URL() + "/ok", .body = "{}"}, token);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "POST " + srv.URL() + "/ok: context canceled");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HttpClient, TransportFailuresNameMethodAndURL) {
  FakeServer srv;
  srv.On("POST", "/cut", [](const Recorded&) {
    return Answer{.body = std::string(100000, 'x'), .closeMidBody = true};
  });
  const Client client(kTimeout);
  // Rows with an empty detail check only the "POST url: " prefix and that some reason follows it,
  // since HasSubstr("") always holds. "/cut" closes the connection mid-body and must report
  // "transfer closed".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/api/render", ""},
      {"127.0.0.1:8080/api/render", ""},
      {"example.com/api", ""},
      {"", ""},
      {"http://", ""},
      {"ftp://127.0.0.1/x", ""},
      {"file:///etc/passwd", ""},
      {srv.URL() + "/cut", "transfer closed"},
  };
  for (const auto& [url, detail] : cases) {
    SCOPED_TRACE(url);
    auto resp = client.Do({.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().message, StartsWith("POST " + url + ": "));
    EXPECT_GT(resp.error().message.size(), ("POST " + url + ": ").size());
    EXPECT_THAT(resp.error().message, HasSubstr(detail));
  }
  // A closed port is named in words on every system (under wine, whose
  // WinHTTP has no texts, in our own beside the number).
  auto closed = client.Do({.method = "GET", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().message, HasSubstr("connect"));
  // An invalid method still fails with the method as given in front of the message.
  auto bad = client.Do({.method = "GE T", .url = srv.URL() + "/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("GE T " + srv.URL() + "/x: "));
}

TEST(HttpClient, RedirectsAreFollowed) {
  FakeServer srv;
  srv.On("GET", "/old", [](const Recorded&) {
    return Answer{.status = 302, .headers = {{"Location", "/new?x=1"}}};
  });
  srv.On("POST", "/form", [](const Recorded&) {
    return Answer{.status = 303, .headers = {{"Location", "/new"}}};
  });
  srv.Reply("GET", "/new", 200, "here");
  srv.On("GET", "/loop", [](const Recorded&) {
    return Answer{.status = 302, .headers = {{"Location", "/loop"}}};
  });
  const Client client(kTimeout);

  // The Authorization header survives a redirect on the same host, and the query comes from the
  // Location header.
  auto resp = client.Do({.url = srv.URL() + "/old", .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "here");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/new");
  EXPECT_EQ(reqs[1].query, "x=1");
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer t");

  srv.Clear();
  // A 303 after POST is followed with GET.
  resp = client.Do({.method = "POST", .url = srv.URL() + "/form", .body = "{}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "here");
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");

  srv.Clear();
  resp = client.Do({.url = srv.URL() + "/loop"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message, StartsWith("GET " + srv.URL() + "/loop: "));
  // 11 requests: the first and ten followed redirects, after which the client gives up with an
  // error.
  EXPECT_EQ(srv.Requests().size(), 11u);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FakeServer srv;
  srv.On("POST", "/echo", Echo);
  const Client client(kTimeout);
  constexpr int kThreads = 12;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Each body "t:i" is unique, so a reply handed to the wrong thread fails the comparison. Each
    // thread counts in its own slot of good, so threads never write the same element.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto resp = client.Do({.method = "POST", .url = srv.URL() + "/echo", .body = body},
                              CancelToken::Make());
        if (resp && resp->body == body) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

// Cancellations that race with the end of a transfer: every call either
// succeeds whole or reports the cancellation (the sanitizer build checks
// that no wake-up touches a finished transfer).
TEST(HttpClient, CancelRacingCompletionIsSafe) {
  FakeServer srv;
  srv.On("POST", "/echo", Echo);
  const Client client(kTimeout);
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const CancelToken token = CancelToken::Make();
        std::thread canceller([token, i] {
          // The delay grows by 100 µs per round (0 to 1400 µs) while the body grows by 1000 bytes.
          // This lets cancellations land at different points of the transfer, including after it
          // has finished.
          std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
          token.Cancel();
        });
        const std::string body(i * 1000, 'b');
        const std::string url = srv.URL() + "/echo";
        auto resp = client.Do({.method = "POST", .url = url, .body = body}, token);
        canceller.join();
        const bool whole = resp && resp->status == 200 && resp->body == body;
        // A failure counts as a cancellation only with this exact message. Anything else, such as
        // a partial body or another error, counts as bad.
        const bool cancelled =
            !resp && resp.error().message == "POST " + url + ": context canceled";
        if (!whole && !cancelled) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

#ifndef _WIN32
// libcurl is loaded at run time on Linux and macOS (Windows has WinHTTP).
TEST(HttpLoad, MissingLibraryIsAClearError) {
  // A missing library gives "load <name>: " followed by the loader's own text.
  auto api = internal::LoadCurlApi("libkorvi-absent.so.4");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message,
            "load libkorvi-absent.so.4: libkorvi-absent.so.4: cannot open shared object file: No "
            "such file or directory");
  // A library without libcurl's functions.
  auto other = internal::LoadCurlApi("libm.so.6");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message, ::testing::StartsWith("load libm.so.6: "));
  EXPECT_THAT(other.error().message, ::testing::HasSubstr("curl_global_init"));
}
#endif

TEST(HttpEscape, QueryAndPathTables) {
  // Query escaping turns a space into "+" and percent-encodes the reserved characters in
  // upper-case hex. It leaves only letters, digits and -_.~ alone, and encodes each byte of UTF-8
  // text separately, NUL and 0xFF included.
  const std::vector<std::pair<std::string, std::string>> query = {
      {"a b&c", "a+b%26c"},
      {"7", "7"},
      {"-_.~", "-_.~"},
      {"a/b?c=d#e", "a%2Fb%3Fc%3Dd%23e"},
      {"$&+:=@", "%24%26%2B%3A%3D%40"},
      {"页", "%E9%A1%B5"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : query) EXPECT_EQ(QueryEscape(in), want) << in;
  // The query string of a content list request, pairs sorted by name.
  EXPECT_EQ("cate_id=" + QueryEscape("7") + "&keyword=" + QueryEscape("a b&c") +
                "&page=" + QueryEscape("2"),
            "cate_id=7&keyword=a+b%26c&page=2");

  // Path escaping differs from query escaping. A space becomes "%20". "$&+:=@" stay as they are,
  // while "/", ";", ",", "?", "#" and "%" are encoded.
  const std::vector<std::pair<std::string, std::string>> path = {
      {"a/b", "a%2Fb"},
      {" ", "%20"},
      {"$&+:=@", "$&+:=@"},
      {"-_.~", "-_.~"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"页", "%E9%A1%B5"},
      {"abc123XYZ", "abc123XYZ"},
      {std::string("\0", 1), "%00"},
  };
  for (const auto& [in, want] : path) EXPECT_EQ(PathEscape(in), want) << in;
}

}  // namespace
}  // namespace korvi::http
