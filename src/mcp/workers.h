// The workers that run a server's requests: a pool of local work and a pool
// of network work (a call to a slow business server never holds up a file
// call), each with its bounded queue, as the server's limits say. The method
// table puts each request on one of them; a local request waits for room
// when its transport says so (the reading of a line connection then stops
// until the queue drains), a network request finding its queue full is
// refused at once. A refusal is answered as "server busy: ...".
//
// Thread-safe, except that Drain must not run beside Submit on the same
// workers (a line connection drains once its input has ended).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "mcp/jsonrpc.h"
#include "mcp/pool.h"
#include "mcp/server.h"

namespace korvi::mcp {

class Workers {
 public:
  Workers(const ServeLimits& limits, std::chrono::milliseconds endGrace);
  // Drains (see Drain).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The queues of local and of network work.
  rpc::Queue& Local() { return local_; }
  rpc::Queue& Network() { return network_; }

  // Waits until every request has finished; false when none finished for
  // the grace period, and what still runs is then left behind (its reply
  // and those of the requests still queued are dropped) while the pools go
  // on with new workers.
  bool Drain();

 private:
  class Lane final : public rpc::Queue {
   public:
    Lane(std::size_t workers, const ServeLimits& limits, bool network);
    std::optional<rpc::Error> Submit(Task task, std::size_t bytes, rpc::WhenFull full) override;
    Pool pool;

   private:
    std::size_t queued_;
    bool network_;
  };
  std::chrono::milliseconds endGrace_;
  Lane local_;
  Lane network_;
};

}  // namespace korvi::mcp
