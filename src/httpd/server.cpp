// The HTTP/1.1 server (see server.h): accepting connections on Asio (each
// a Conn, conn.h), the threads that serve them, and the stop.
#include "httpd/server.h"

#include <thread>
#include <vector>

#include "httpd/conn.h"

namespace korvi::httpd {

void Server::Impl::Accept() {
  const std::size_t serving = contexts.size() > 1 ? contexts.size() - 1 : 1;
  net::io_context& home = *contexts[contexts.size() - serving + next++ % serving];
  acceptor.async_accept(home.get_executor(),
                        [this](boost::system::error_code ec, Tcp::socket sock) {
                          if (stopped) return;
                          if (ec) {
                            // Out of descriptors, or a connection reset before it was taken:
                            // accepting goes on a moment later.
                            retry.expires_after(std::chrono::milliseconds(50));
                            retry.async_wait([this](boost::system::error_code e) {
                              if (!e && !stopped) Accept();
                            });
                            return;
                          }
                          auto conn = std::make_shared<Conn>(*this, std::move(sock));
                          net::post(conn->Executor(), [conn] { conn->Start(); });
                          Accept();
                        });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connections left when the I/O context goes end with it (their streams as
// if their clients left).
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Bind(Handler& handler, const std::string& host, int port,
                                             Limits limits) {
  auto impl = std::make_unique<Impl>(handler, limits);
  boost::system::error_code ec;
  Tcp::resolver resolver(impl->first);
  auto found = resolver.resolve(host, std::to_string(port),
                                Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return std::unexpected(Error{"cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 (ec ? ec.message() : "no address")});
  }
  const Tcp::endpoint at = found.begin()->endpoint();
  auto& a = impl->acceptor;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        Error{"cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message()});
  }
  impl->port = a.local_endpoint().port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

void Server::Run() {
  Impl& s = *impl_;
  net::post(s.first, [&s] {
    if (!s.stopped) s.Accept();
  });
  std::vector<std::thread> more;
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    more.emplace_back([c = s.contexts[i].get()] { c->run(); });
  }
  s.first.run();
  for (auto& t : more) t.join();
}

// Ends accepting and every connection; the threads of Run return once
// nothing is left to do.
void Server::Stop() {
  net::post(impl_->first, [s = impl_.get()] {
    if (s->stopped.exchange(true)) return;
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    std::vector<std::shared_ptr<Conn>> open;  // let go outside the lock (a last one ends there)
    {
      std::lock_guard lock(s->openMu);
      for (auto& [p, w] : s->open) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) net::post(c->Executor(), [c] { c->Stop(); });
    for (auto& b : s->busy) b.reset();
  });
}

std::size_t Server::Connections() const { return impl_->connections; }
std::size_t Server::Unread() const { return impl_->unread; }

}  // namespace korvi::httpd
