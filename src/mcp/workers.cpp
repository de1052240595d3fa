// The local and network pools of a server and the refusals of their queues.
#include "mcp/workers.h"

#include <string>
#include <utility>

namespace korvi::mcp {

Workers::Lane::Lane(std::size_t workers, const ServeLimits& limits, bool network)
    : pool(workers ? workers : Pool::DefaultLimit()), queued_(limits.queued), network_(network) {
  pool.SetQueueLimit(limits.queued, limits.queuedBytes);
}

std::optional<rpc::Error> Workers::Lane::Submit(Task task, std::size_t bytes, rpc::WhenFull full) {
  // A network request that finds its queue full is refused, so that it never
  // holds up the local work read after it.
  const auto whenFull =
      !network_ && full == rpc::WhenFull::kWait ? Pool::WhenFull::kWait : Pool::WhenFull::kRefuse;
  auto taken = pool.Submit(std::move(task), bytes, whenFull);
  if (taken) return std::nullopt;
  std::string why;
  switch (taken.error().why) {
    case Pool::Refusal::Why::kQueueFull:
      why =
          std::string(network_ ? "too many network calls waiting (" : "too many calls waiting (") +
          std::to_string(queued_) + ")";
      break;
    case Pool::Refusal::Why::kNoWorker:
      why = std::move(taken.error().detail);
      break;
  }
  return rpc::Error{rpc::kInternalError, "server busy: " + why};
}

Workers::Workers(const ServeLimits& limits, std::chrono::milliseconds endGrace)
    : endGrace_(endGrace),
      local_(limits.localWorkers, limits, false),
      network_(limits.networkWorkers, limits, true) {}

Workers::~Workers() { Drain(); }

bool Workers::Drain() {
  const bool localDone = local_.pool.Wait(endGrace_);
  if (network_.pool.Wait(endGrace_) && localDone) return true;
  local_.pool.Detach();
  network_.pool.Detach();
  return false;
}

}  // namespace korvi::mcp
