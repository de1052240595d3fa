// Inside the HTTP server (server.cpp, the one file that includes this): the
// server's state and one connection, which reads its requests through a
// RequestReader (parse.cpp) and writes replies and streams from a queue of
// byte strings, with deadlines and back-pressure.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "httpd/boost.h"
#include "httpd/server.h"
#include "httpd/wire.h"

namespace korvi::httpd {
namespace net = boost::asio;
namespace beast = boost::beast;
using Tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeadRead = 4 << 10;   // a read while a head comes
constexpr std::size_t kBodyRead = 64 << 10;  // a read while a body comes
constexpr std::chrono::seconds kLinger{2};

}  // namespace

class Conn;

namespace {

using Guard = net::executor_work_guard<net::io_context::executor_type>;

// `n` contexts that serve connections, and with more than one, another
// before them that only accepts.
std::vector<std::unique_ptr<net::io_context>> Contexts(std::size_t n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (std::size_t i = 0; i < (n > 1 ? n + 1 : 1); ++i) {
    out.push_back(std::make_unique<net::io_context>(1));
  }
  return out;
}

std::vector<Guard> Guards(const std::vector<std::unique_ptr<net::io_context>>& contexts) {
  std::vector<Guard> out;
  for (const auto& c : contexts) out.push_back(net::make_work_guard(*c));
  return out;
}

}  // namespace

struct Server::Impl {
  Impl(Handler& h, Limits l) : handler(h), limits(l) {}
  Handler& handler;
  Limits limits;
  int port = 0;
  // What connections touch as they end: declared before the I/O contexts,
  // whose end may end the last of them.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> unread{0};
  std::mutex openMu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> open;     // guarded by openMu
  std::unordered_map<std::string, std::size_t> byAddress;  // guarded by openMu (perAddress)
  std::atomic<bool> stopped{false};
  // One I/O context per thread, each connection on one of them (a context
  // of its own for each thread keeps the threads from contending for one
  // queue); the acceptor on the first, which with more than one thread
  // serves no connection (so that new clients are taken at once however
  // busy the others are).
  std::vector<std::unique_ptr<net::io_context>> contexts = Contexts(limits.threads);
  std::vector<Guard> busy = Guards(contexts);  // until Stop
  std::size_t next = 0;                        // the context of the next connection
  net::io_context& first = *contexts.front();
  Tcp::acceptor acceptor{first};
  net::steady_timer retry{first};  // accepting again after running out of descriptors

  void Accept();
};

// One connection: reads a request, hands it to the handler, writes its
// answer, and only then reads the next.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& s, Tcp::socket sock)
      : s_(s),
        sock_(std::move(sock)),
        readTimer_(sock_.get_executor()),
        writeTimer_(sock_.get_executor()),
        reader_(s.limits) {
    // One beyond the limit is read only to be refused, and holds no place.
    overflow_ = ++s_.connections > s_.limits.connections;
    if (overflow_) --s_.connections;
    boost::system::error_code ec;
    const auto at = sock_.remote_endpoint(ec);
    if (!ec) peer_ = at.address().to_string();
  }
  ~Conn() {
    EndStream(true);
    s_.unread -= queued_;
    if (!overflow_) --s_.connections;
    std::lock_guard lock(s_.openMu);
    s_.open.erase(this);
    LeaveAddress();
  }
  void Start() {
    bool over = false;
    {
      std::lock_guard lock(s_.openMu);
      s_.open.emplace(this, weak_from_this());
      if (const std::size_t cap = s_.limits.perAddress; cap > 0) {
        std::size_t& n = s_.byAddress[peer_];
        over = n >= cap;
        counted_ = !over;
        if (counted_) ++n;
      }
    }
    boost::system::error_code ec;
    sock_.set_option(Tcp::no_delay(true), ec);
    if (over) {
      return Refuse(503, "too many connections from " + peer_ + " (" +
                             std::to_string(s_.limits.perAddress) + " at most)");
    }
    NextRequest();
  }
  net::any_io_executor Executor() { return sock_.get_executor(); }
  void Stop() {
    EndStream(true);
    Close();
  }

  // From the answer of request number `n`, on the server's thread.
  void OnReply(std::uint64_t n, Response r) {
    if (n != served_ || mode_ != kServing) return;
    const bool close = r.close || !keepAlive_;
    Queue(HeadText(r, version_, !close, r.body.size()));
    Queue(std::move(r.body));
    after_ = close ? kClose : kNext;
    mode_ = kWriting;
    Flush();
  }
  void OnOpen(std::uint64_t n, Response head, std::chrono::milliseconds tick, std::string ping,
              std::function<void(bool)> ended) {
    if (n != served_ || mode_ != kServing) {
      if (ended) ended(true);
      return;
    }
    mode_ = kStreaming;
    ended_ = std::move(ended);
    tick_ = tick;
    ping_ = std::move(ping);
    if (version_ < 11) keepAlive_ = false;
    Queue(HeadText(head, version_, keepAlive_ && !head.close, std::nullopt));
    if (head.close) keepAlive_ = false;
    Flush();
    Watch();
    Tick();
  }
  void OnSend(std::uint64_t n, std::string bytes) {
    if (n != served_ || mode_ != kStreaming || bytes.empty()) return;
    if (version_ >= 11) {
      std::ostringstream size;
      size << std::hex << bytes.size() << "\r\n";
      Queue(std::move(size).str());
      Queue(std::move(bytes));
      Queue("\r\n");
    } else {
      Queue(std::move(bytes));
    }
    Flush();
  }
  void OnEnd(std::uint64_t n) {
    if (n != served_ || mode_ != kStreaming) return;
    if (version_ >= 11) Queue("0\r\n\r\n");
    EndStream(false);
    mode_ = kWriting;
    after_ = keepAlive_ ? kNext : kClose;
    Flush();
  }
  // The answer went away unanswered: nothing more will come for the request.
  void OnDropped(std::uint64_t n) {
    if (n != served_) return;
    if (mode_ == kStreaming) return OnEnd(n);
    if (mode_ == kServing) Close();
  }

 private:
  enum Mode { kReading, kServing, kStreaming, kWriting, kClosing };
  enum After { kNext, kClose };
  enum Phase { kNone, kIdle, kRequest, kStall, kLingering, kTick };

  // Two timers: the read side's (idle, request, lingering) and the write
  // side's (a stalled reply, or the tick of a quiet stream).
  void Arm(Phase p, std::chrono::milliseconds d) {
    const bool write = p == kStall || p == kTick;
    Phase& phase = write ? writePhase_ : readPhase_;
    net::steady_timer& timer = write ? writeTimer_ : readTimer_;
    phase = p;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), p, write](boost::system::error_code ec) {
      Phase& now = write ? self->writePhase_ : self->readPhase_;
      auto& t = write ? self->writeTimer_ : self->readTimer_;
      if (ec || now != p || t.expiry() > Clock::now()) return;
      now = kNone;
      self->OnTimer(p);
    });
  }
  void Disarm(bool write) {
    (write ? writePhase_ : readPhase_) = kNone;
    (write ? writeTimer_ : readTimer_).cancel();
  }
  void OnTimer(Phase p) {
    switch (p) {
      case kRequest:
        return Refuse(408, "Request Timeout");
      case kTick:
        return OnSend(served_, ping_);
      case kIdle:
      case kStall:
      case kLingering:
        return Close();
      case kNone:
        return;
    }
  }
  void Tick() {
    if (mode_ == kStreaming && tick_.count() > 0 && !writing_) Arm(kTick, tick_);
  }

  // Reads the next request: from what is held already, else from the socket.
  void NextRequest() {
    mode_ = kReading;
    if (buf_.size() > 0) return Parse();
    // An idle connection holds no buffer (unless a read still fills it: a
    // stream's watch on its client).
    if (!reading_) buf_.shrink_to_fit();
    Arm(kIdle, s_.limits.idle);
    Read();
  }
  void Read() {
    if (reading_) return;
    reading_ = true;
    if (buf_.size() == 0 && !reader_.Started()) {
      // Nothing held: wait for bytes before taking a buffer for them.
      sock_.async_wait(Tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->reading_ = false;
                         if (ec) return self->Gone();
                         self->ReadSome();
                       });
      return;
    }
    reading_ = false;
    ReadSome();
  }
  void ReadSome() {
    reading_ = true;
    const std::size_t want = reader_.HeadDone() ? kBodyRead : kHeadRead;
    sock_.async_read_some(buf_.prepare(want),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->reading_ = false;
                            self->buf_.commit(n);
                            if (ec) return self->Gone();
                            self->OnRead();
                          });
  }
  void OnRead() {
    if (mode_ == kReading) return Parse();
    if (mode_ == kStreaming || mode_ == kServing) {
      // Bytes while a stream is open: the next request, kept for later.
      if (buf_.size() < s_.limits.headerBytes) Watch();
    } else if (mode_ == kClosing) {
      lingered_ += buf_.size();
      buf_.consume(buf_.size());
      if (lingered_ < s_.limits.lingerBytes) ReadSome();
    }
  }
  // The peer closed or the socket failed.
  void Gone() {
    if (mode_ == kStreaming) EndStream(true);
    if (mode_ == kServing) {
      // Its request still runs; its answer goes nowhere.
      mode_ = kClosing;
    }
    Close();
  }
  // While a stream is open, a read tells when its client leaves.
  void Watch() {
    if (!reading_) ReadSome();
  }

  void Parse() {
    if (!reader_.Started() && buf_.size() > 0) Arm(kRequest, s_.limits.request);
    for (;;) {
      std::size_t used = 0;
      Step s = reader_.Put(
          std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()), used);
      buf_.consume(used);
      switch (s.kind) {
        case Step::kMore:
          return Read();
        case Step::kFail:
          return Refuse(s.status, std::move(s.why));
        case Step::kHead: {
          version_ = reader_.Version();
          keepAlive_ = reader_.KeepAlive();
          if (overflow_) return Refuse(503, "too many connections");
          if (s_.unread > s_.limits.unreadBytes) return Refuse(503, "too many unread replies");
          if (auto refusal = s_.handler.Admit(reader_.Head())) {
            refusal->close = true;
            return Reply(std::move(*refusal));
          }
          if (reader_.ExpectsContinue() && buf_.size() == 0) {
            Queue("HTTP/1.1 100 Continue\r\n\r\n");
            Flush();
          }
          continue;
        }
        case Step::kDone: {
          Disarm(false);
          mode_ = kServing;
          auto answer = std::make_shared<ConnAnswer>(shared_from_this(), ++served_);
          Request req = reader_.Take();
          req.peer = peer_;
          s_.handler.Serve(std::move(req), std::move(answer));
          return;
        }
      }
    }
  }

  void Refuse(int status, std::string why) {
    Response r = s_.handler.Refusal(status, std::move(why));
    r.close = true;
    Reply(std::move(r));
  }
  void Reply(Response r) {
    mode_ = kServing;
    ++served_;
    reader_.Reset();
    OnReply(served_, std::move(r));
  }

  void Queue(std::string bytes) {
    if (bytes.empty()) return;
    queued_ += bytes.size();
    s_.unread += bytes.size();
    out_.push_back(std::move(bytes));
  }
  void Flush() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    std::array<net::const_buffer, 8> bufs{};  // the unused ones stay empty
    std::size_t n = 0;
    for (std::size_t i = 0; i < out_.size() && n < bufs.size(); ++i) {
      const std::string& s = out_[i];
      const std::size_t skip = i == 0 ? sent_ : 0;
      bufs[n++] = net::buffer(s.data() + skip, s.size() - skip);
    }
    Arm(kStall, s_.limits.stall);
    sock_.async_write_some(
        bufs, [self = shared_from_this()](boost::system::error_code ec, std::size_t wrote) {
          self->OnWrote(ec, wrote);
        });
  }
  void OnWrote(boost::system::error_code ec, std::size_t n) {
    writing_ = false;
    queued_ -= n;
    s_.unread -= n;
    while (n > 0) {
      const std::size_t left = out_.front().size() - sent_;
      if (n < left) {
        sent_ += n;
        break;
      }
      n -= left;
      sent_ = 0;
      out_.pop_front();
    }
    if (ec) return Gone();
    if (!out_.empty()) return Flush();
    Disarm(true);
    if (mode_ == kStreaming) return Tick();
    if (mode_ != kWriting) return;
    if (after_ == kNext) return NextRequest();
    Linger();
  }
  // After a reply that ends the connection: the peer gets a moment to take
  // it before the socket closes (a close with unread bytes would reset it).
  void Linger() {
    mode_ = kClosing;
    {
      // A connection on its way out no longer counts against its address.
      std::lock_guard lock(s_.openMu);
      LeaveAddress();
    }
    boost::system::error_code ec;
    sock_.shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Arm(kLingering, kLinger);
    if (reading_) return;  // what it reads is dropped as it comes
    buf_.consume(buf_.size());
    ReadSome();
  }
  void Close() {
    mode_ = kClosing;
    Disarm(false);
    Disarm(true);
    boost::system::error_code ec;
    sock_.close(ec);
  }
  // With openMu held.
  void LeaveAddress() {
    if (!counted_) return;
    counted_ = false;
    auto it = s_.byAddress.find(peer_);
    if (it != s_.byAddress.end() && --it->second == 0) s_.byAddress.erase(it);
  }
  void EndStream(bool gone) {
    if (auto f = std::move(ended_)) {
      ended_ = nullptr;
      f(gone);
    }
  }

  // Holds its connection until it is answered; the connection is let go on
  // the server's thread.
  class ConnAnswer final : public Answer {
   public:
    ConnAnswer(std::shared_ptr<Conn> c, std::uint64_t n)
        : conn_(std::move(c)), n_(n), ex_(conn_->Executor()) {}
    ~ConnAnswer() override {
      net::post(ex_, [c = std::move(conn_), n = n_, dropped = !done_.load()] {
        if (dropped) c->OnDropped(n);
      });
    }
    void Reply(Response r) override {
      done_ = true;
      Post([n = n_, r = std::move(r)](Conn& c) mutable { c.OnReply(n, std::move(r)); });
    }
    void Open(Response head, std::chrono::milliseconds tick, std::string ping,
              std::function<void(bool)> ended) override {
      Post([n = n_, head = std::move(head), tick, ping = std::move(ping),
            ended = std::move(ended)](Conn& c) mutable {
        c.OnOpen(n, std::move(head), tick, std::move(ping), std::move(ended));
      });
    }
    void Send(std::string bytes) override {
      Post([n = n_, b = std::move(bytes)](Conn& c) mutable { c.OnSend(n, std::move(b)); });
    }
    void End() override {
      done_ = true;
      Post([n = n_](Conn& c) { c.OnEnd(n); });
    }

   private:
    template <class F>
    void Post(F f) {
      net::post(ex_, [c = conn_, f = std::move(f)]() mutable { f(*c); });
    }
    std::shared_ptr<Conn> conn_;
    std::uint64_t n_;
    net::any_io_executor ex_;  // the connection's context
    std::atomic<bool> done_{false};
  };

  Server::Impl& s_;
  Tcp::socket sock_;
  net::steady_timer readTimer_, writeTimer_;
  Phase readPhase_ = kNone, writePhase_ = kNone;
  beast::flat_buffer buf_;
  RequestReader reader_;
  Mode mode_ = kReading;
  After after_ = kNext;
  bool overflow_ = false;
  bool counted_ = false;  // in byAddress
  std::string peer_;      // the client's address
  bool reading_ = false;
  bool writing_ = false;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  std::uint64_t served_ = 0;  // the number of the request being served
  std::deque<std::string> out_;
  std::size_t sent_ = 0;    // of out_.front()
  std::size_t queued_ = 0;  // bytes in out_ not yet written
  std::size_t lingered_ = 0;
  std::function<void(bool)> ended_;  // of the open stream
  std::chrono::milliseconds tick_{0};
  std::string ping_;
};

}  // namespace korvi::httpd
