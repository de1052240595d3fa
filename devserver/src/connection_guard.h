// The HTTP server under the stand-in's routes, hardened against slow and
// many connections: every connection runs on a thread of its own (threads are
// reused and started as needed up to a cap, so connections that wait cannot
// take the threads of others), a client address may hold only so many
// connections at once (the rest get 503 at once), the request line and
// headers must arrive within a time limit and hold at most so many header
// lines (408 and 431), and a connection waits only so long for its next
// request; a handler may end its connection after its reply.
// Thread-safety: configure before listening; the server then runs its own
// threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace korvi::dev {

struct ConnectionLimits {
  int per_address = 256;                         // open connections of one client address
  size_t min_threads = 64;                       // threads kept ready
  size_t max_threads = 1024;                     // beyond that, connections wait for a thread
  std::chrono::milliseconds header_time{10000};  // request line and headers
  int max_header_lines = 100;
  std::chrono::milliseconds idle{5000};  // wait for the next request on a connection
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);

  // Why the request being read on this thread was refused while its head
  // was read (empty when it was not); the error handler turns it into the
  // reply. Taking it clears it.
  static std::pair<int, std::string> TakeHeadFault();

  // Ends the connection once `res`, the reply a handler is making on this
  // thread, is written ("Connection: close"), so that a refused client
  // holds nothing.
  static void CloseAfterReply(httplib::Response& res);

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool Admit(const std::string& address);
  void Leave(const std::string& address);

  ConnectionLimits limits_;
  std::mutex mu_;
  std::map<std::string, int> open_;  // connections by client address
};

}  // namespace korvi::dev
