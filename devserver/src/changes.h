// Changes of published files: the upload route publishes each pushed file,
// and whoever needs to hear of them (the site's live reload) subscribes.
// Thread-safety: Subscribe before the server starts serving; Publish may then
// be called from any thread at once (each listener guards its own state).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvi::dev {

class ChangeFeed {
 public:
  using Listener = std::function<void(const std::string& tenant, const std::string& path)>;

  void Subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

  // Tells every listener that `path` of `tenant` changed.
  void Publish(const std::string& tenant, const std::string& path) const {
    for (const Listener& listener : listeners_) listener(tenant, path);
  }

 private:
  std::vector<Listener> listeners_;
};

}  // namespace korvi::dev
