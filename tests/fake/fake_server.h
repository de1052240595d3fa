// A stand-in for the business server: a real HTTP server on 127.0.0.1 (a
// free port) that records every request and answers as the test scripts it.
//
//   korvi::fake::FakeServer srv;
//   srv.Reply("POST", "/api/login", 200, R"({"token":"t"})");
//   srv.On("GET", "/slow", [](const korvi::fake::Recorded&) {
//     return korvi::fake::Answer{.hang = true};  // until Release() or the end
//   });
//   ... client.Do({.method = "POST", .url = srv.URL() + "/api/login", ...});
//   auto reqs = srv.Requests();  // reqs[0].Header("authorization"), .body, .parts
//
// Routes match the method and the path exactly as sent (still escaped, without
// the query); a path ending in "*" matches every path with that prefix. The
// route added last wins. Unmatched requests get 404 with a JSON body.
// Thread-safe: scripting and inspection may happen while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvi::fake {

// One part of a multipart/form-data request, in the order sent.
struct FormPart {
  std::string name;
  std::string filename;     // empty for a plain field
  std::string contentType;  // empty when the part named none
  std::string content;
};

struct Recorded {
  std::string method;
  std::string path;                            // as sent, still escaped, without the query
  std::string query;                           // raw query string as sent, without "?"
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;                            // empty for multipart
  std::vector<FormPart> parts;                 // multipart/form-data only

  bool HasHeader(const std::string& lowerName) const { return headers.contains(lowerName); }
  // The header's value, or "" when it was not sent.
  std::string Header(const std::string& lowerName) const;
  // The first part with that name, or nullptr.
  const FormPart* Part(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", "/x"}
  std::chrono::milliseconds delay{0};                          // wait this long before answering
  // Announce the whole body's length, send its first half, then close.
  bool closeMidBody = false;
  // Never answer until Release() is called or the server stops (then answer
  // as scripted, to a client that is probably gone).
  bool hang = false;
};

using Handler = std::function<Answer(const Recorded&)>;

class FakeServer {
 public:
  FakeServer();  // listening when it returns; throws if no port can be bound
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:PORT"
  int Port() const { return port_; }

  void On(std::string method, std::string path, Handler handler);
  void Reply(std::string method, std::string path, int status, std::string body,
             std::string contentType = "application/json");

  std::vector<Recorded> Requests() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();  // forgets the recorded requests (the routes stay)

  // Lets every reply that hangs now go on.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvi::fake
