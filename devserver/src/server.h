// The HTTP side of the stand-in: binds 127.0.0.1 and serves the login,
// credential exchange, editor and content endpoints over a Db, and the
// pushed templates as site pages under /site/. Start and
// Stop may be called from any thread; requests run on a pool of workers.
#pragma once

#include <memory>

#include "base/result.h"
#include "db.h"
#include "server_options.h"

namespace korvi::dev {

class DevServer {
 public:
  DevServer(Db& db, ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and starts serving on a background thread; returns the port.
  Result<int> Start();
  // Stops serving (renders in progress stop early) and waits for the
  // background thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::dev
