// A stand-in started in-process on a free port over an in-memory database,
// with two tenants' accounts, a fixed signing key and a clock the test moves.
#pragma once

// Raw connections through the system's sockets: Winsock on Windows (started
// by the server and the client library in the same process), POSIX elsewhere.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth.h"
#include "db.h"
#include "server.h"

namespace korvi::dev::testing {

using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

#if defined(_WIN32)
inline void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline long SendSome(int fd, const char* data, size_t n) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(n), 0);
}
inline long ReceiveSome(int fd, char* buf, size_t n) {
  return ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(n), 0);
}
#else
inline void CloseSocket(int fd) { ::close(fd); }
inline long SendSome(int fd, const char* data, size_t n) { return ::write(fd, data, n); }
inline long ReceiveSome(int fd, char* buf, size_t n) { return ::read(fd, buf, n); }
#endif

// Opens a connection and sends `request` on it; the descriptor, or -1.
inline int SendRaw(int port, const std::string& request) {
  int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (!request.empty() &&
       SendSome(fd, request.data(), request.size()) != static_cast<long>(request.size()))) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// Everything the server answers on `fd` until it closes the connection.
inline std::string AnswerRaw(int fd) {
  std::string out;
  char buf[4096];
  for (long n; fd >= 0 && (n = ReceiveSome(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) CloseSocket(fd);
  return out;
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::Open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    ServerOptions opts;
    opts.port = 0;
    opts.accounts = {{"acme", "alice", "pw-a"}, {"beta", "bob", "pw-b"}};
    opts.tokenKey = "harness-key";
    opts.clock = [this] { return now.load(); };
    opts.logRequests = false;
    opts.http.threads = 16;
    Configure(opts);
    server = std::make_unique<DevServer>(*db, opts);
    auto bound = server->Start();
    ASSERT_TRUE(bound) << bound.error().message;
    port = *bound;
  }
  // Lets a fixture change the options before the server starts.
  virtual void Configure(ServerOptions&) {}

  void TearDown() override {
    if (server) server->Stop();
  }

  std::unique_ptr<httplib::Client> NewClient() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(10, 0);
    return c;
  }

  // Sends a request; `body` is sent as given (so malformed JSON can be sent).
  Reply Call(const std::string& method, const std::string& path, const std::string& token = "",
             const std::string& body = "") const {
    auto c = NewClient();
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result r(nullptr, httplib::Error::Unknown);
    if (method == "GET") {
      r = c->Get(path, headers);
    } else if (method == "POST") {
      r = c->Post(path, headers, body, "application/json");
    } else if (method == "PUT") {
      r = c->Put(path, headers, body, "application/json");
    } else {
      r = c->Delete(path, headers);
    }
    Reply out;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& token,
             const json& body) const {
    return Call(method, path, token, body.dump());
  }

  std::string Login(const std::string& user, const std::string& pass) const {
    Reply r = Call("POST", "/api/login", "", json{{"username", user}, {"password", pass}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("token", "");
  }
  std::string AcmeToken() const { return Login("acme:alice", "pw-a"); }
  std::string BetaToken() const { return Login("beta:bob", "pw-b"); }

  // A credential for `tenant` with the given scopes, stored as a digest.
  std::string NewCredentialFor(const std::string& tenant,
                               std::vector<std::string> scopes = kScopes) {
    std::string secret = NewCredential();
    auto id = db->AddCredential(tenant, scopes, Sha256Hex(secret), now.load());
    EXPECT_TRUE(id);
    if (id) lastCredentialId = *id;
    return secret;
  }

  // Creates a record through the API and returns its id.
  std::string CreateContent(const std::string& token, json record,
                            const std::string& base = "/api/tenant/v1") const {
    Reply r = Call("POST", base + "/contents", token, record);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["data"].value("id", "");
  }

  std::atomic<int64_t> now{1700000000};
  std::unique_ptr<Db> db;
  std::unique_ptr<DevServer> server;
  int port = 0;
  int64_t lastCredentialId = 0;
};

}  // namespace korvi::dev::testing
