// Connection threads, the per-address cap and the guarded reading of
// request heads.
#include "connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

namespace korvi::dev {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Threads beyond the kept ones end after this long without a connection.
constexpr auto kSpareThreadLife = std::chrono::seconds(30);
// How often waits look whether the server is stopping.
constexpr milliseconds kStopCheck{100};

thread_local std::pair<int, std::string> head_fault;
// A handler on this thread asked to end its connection after its reply.
thread_local bool close_after_reply = false;

// Runs each connection as soon as a thread is free, starting threads up to
// `max` when none is; kept threads stay, the others end when unused.
class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(size_t keep, size_t max) : keep_(keep), max_(std::max(max, keep)) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keep_; ++i) Start();
  }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_ < max_) Start();
    work_.notify_one();
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void Start() {  // with mu_ held
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread now: the connection waits for a running one.
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken =
          work_.wait_for(lock, kSpareThreadLife, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_ || (!woken && threads_ > keep_)) break;
        continue;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    --threads_;
    ended_.notify_all();
  }

  const size_t keep_, max_;
  std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

std::string AddressOf(const sockaddr_storage& addr, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    if (port) *port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    if (port) *port = ntohs(a->sin6_port);
  }
  return buf;
}

std::string PeerAddress(int sock, int* port = nullptr) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressOf(addr, port);
}

// Waits up to `timeout` for `events` on `sock`; gives up early when the
// server stops listening (when `listening` is given).
bool WaitFor(int sock, short events, milliseconds timeout, const std::atomic<socket_t>* listening) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (listening && *listening == INVALID_SOCKET)) return false;
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A connection's stream: buffered reads that watch the request head (its
// time limit and its number of lines), writes that cannot raise SIGPIPE.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int sock, const ConnectionLimits& limits, milliseconds read_timeout,
                milliseconds write_timeout, const std::atomic<socket_t>& listening)
      : sock_(sock),
        limits_(limits),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        listening_(listening) {}

  // A new request starts: its head is read under the limits.
  void StartRequest() {
    in_head_ = true;
    lines_ = 0;
    line_length_ = 0;
    head_deadline_ = Clock::now() + limits_.header_time;
  }
  bool faulted() const { return faulted_; }

  bool is_readable() const override {
    return off_ < len_ || WaitFor(sock_, POLLIN, read_timeout_, &listening_);
  }
  // Replies are written to the end even while the server stops.
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, write_timeout_, nullptr); }

  ssize_t read(char* ptr, size_t size) override {
    if (faulted_) return -1;
    if (off_ == len_) {
      milliseconds wait = read_timeout_;
      bool head_limited = false;  // the wait ends at the head's deadline
      if (in_head_) {
        auto left = std::chrono::ceil<milliseconds>(head_deadline_ - Clock::now());
        head_limited = left <= wait;
        wait = std::min(wait, left);
      }
      if (!WaitFor(sock_, POLLIN, wait, &listening_)) {
        if (head_limited && listening_ != INVALID_SOCKET) {
          Fault(408, "the request line and headers did not arrive within " +
                         std::to_string(limits_.header_time.count()) + " ms");
        }
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    if (in_head_ && !ScanHead(n)) return -1;
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = PeerAddress(sock_, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressOf(addr, &port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  // Looks at the next `n` bytes of the head: shortens `n` to end at the
  // head's blank line, counts the lines; false when there are too many.
  bool ScanHead(size_t& n) {
    for (size_t i = 0; i < n; ++i) {
      char c = buf_[off_ + i];
      if (c == '\r') continue;
      if (c != '\n') {
        ++line_length_;
        continue;
      }
      if (line_length_ == 0 && lines_ > 0) {  // the blank line after the headers
        in_head_ = false;
        n = i + 1;
        return true;
      }
      if (line_length_ > 0 && ++lines_ > limits_.max_header_lines + 1) {
        Fault(431, "more than " + std::to_string(limits_.max_header_lines) + " header lines");
        return false;
      }
      line_length_ = 0;
    }
    return true;
  }

  void Fault(int status, std::string message) {
    faulted_ = true;
    head_fault = {status, std::move(message)};
  }

  int sock_;
  const ConnectionLimits& limits_;
  milliseconds read_timeout_, write_timeout_;
  const std::atomic<socket_t>& listening_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  bool in_head_ = false, faulted_ = false;
  int lines_ = 0;
  size_t line_length_ = 0;
  Clock::time_point head_deadline_{};
};

// The reply to a connection beyond its address's cap, written at once.
void RefuseConnection(int sock, const std::string& address, int cap) {
  std::string body = R"({"code":503,"message":"too many connections from )" + address + " (" +
                     std::to_string(cap) + " at most)\"}";
  std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  char sink[4096];  // unread input would turn the close into a reset
  while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ssize_t sent = ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
}

milliseconds Millis(time_t sec, time_t usec) {
  return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  size_t keep = limits_.min_threads, max = limits_.max_threads;
  new_task_queue = [keep, max] { return new ElasticPool(keep, max); };
}

std::pair<int, std::string> GuardedServer::TakeHeadFault() { return std::exchange(head_fault, {}); }

void GuardedServer::CloseAfterReply(httplib::Response& res) {
  res.set_header("Connection", "close");
  close_after_reply = true;
}

bool GuardedServer::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  int& n = open_[address];
  if (n >= limits_.per_address) {
    if (n == 0) open_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void GuardedServer::Leave(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = open_.find(address);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

// The keep-alive loop of one connection: wait for a request (up to the idle
// time), read and answer it, until the client or the server ends it.
bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::string address = PeerAddress(sock);
  bool ok = false;
  if (!Admit(address)) {
    RefuseConnection(sock, address, limits_.per_address);
  } else {
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    GuardedStream strm(sock, limits_, Millis(read_timeout_sec_, read_timeout_usec_),
                       Millis(write_timeout_sec_, write_timeout_usec_), svr_sock_);
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!WaitFor(sock, POLLIN, limits_.idle, &svr_sock_)) break;
      strm.StartRequest();
      bool closed = false;
      close_after_reply = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      if (!ok || closed || strm.faulted() || std::exchange(close_after_reply, false)) break;
    }
    Leave(address);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace korvi::dev
