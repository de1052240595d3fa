#include "editor/client.h"

namespace korvi::editor {

Client::Client(std::shared_ptr<config::Config> cfg)
    : cfg_(std::move(cfg)), http_(std::chrono::seconds(30)) {}

}  // namespace korvi::editor
