// The parts of the platform layer that are the same on every system.
#include "platform/error.h"
#include "platform/files.h"

namespace korvi::platform {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrorText(err));
  return Error{std::move(msg)};
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.Release();
  }
  return *this;
}

}  // namespace korvi::platform
