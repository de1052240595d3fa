// The stop signals of a server program, through Asio's signal_set.
#include <csignal>

#include "httpd/boost.h"
#include "httpd/server.h"

namespace korvi::httpd {

struct StopSignals::Impl {
  boost::asio::io_context io{1};
  boost::asio::signal_set set{io, SIGINT, SIGTERM};
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {}
StopSignals::~StopSignals() = default;

int StopSignals::Wait() {
  int got = 0;
  impl_->set.async_wait([&got](const boost::system::error_code& ec, int sig) {
    if (!ec) got = sig;
  });
  impl_->io.run();
  return got;
}

void StopSignals::Request() { impl_->io.stop(); }

}  // namespace korvi::httpd
