// Failures that end up as an HTTP reply: a status and the envelope message.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvi::dev {

struct Fault {
  int status;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Fault>;

inline std::unexpected<Fault> Refuse(int status, std::string message) {
  return std::unexpected<Fault>(Fault{status, std::move(message)});
}
inline std::unexpected<Fault> BadRequest(std::string message) {
  return Refuse(400, std::move(message));
}
inline std::unexpected<Fault> NotFound(std::string message) {
  return Refuse(404, std::move(message));
}

}  // namespace korvi::dev
