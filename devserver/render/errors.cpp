// The messages of one render: "FILE line N: message", repeats dropped.
#include "render/errors.h"

#include <algorithm>

namespace korvi::dev::tpl {

void Errors::Add(int line, const std::string& msg) {
  std::string where = file.empty() ? "" : file + (line > 0 ? " " : ": ");
  std::string full = line > 0 ? where + "line " + std::to_string(line) + ": " + msg : where + msg;
  // Repeats are dropped before the cap is checked, so a repeat never sets truncated_.
  if (std::find(list_.begin(), list_.end(), full) != list_.end()) return;
  if (list_.size() >= cap_) {
    truncated_ = true;
    return;
  }
  list_.push_back(std::move(full));
}

std::string Errors::Joined() const {
  std::string out;
  // Messages are separated by "; ", with the omission note last.
  for (const auto& m : list_) out += (out.empty() ? "" : "; ") + m;
  if (truncated_) out += "; (more errors omitted)";
  return out;
}

std::vector<std::string> Errors::List() const {
  std::vector<std::string> out = list_;
  if (truncated_) out.emplace_back("(more errors omitted)");
  return out;
}

}  // namespace korvi::dev::tpl
