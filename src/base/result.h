// Errors as values. A failure carries the message that the assistant (or the
// start-up log) shows; wrapping layers keep the inner text after their own.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvi {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("目标不存在");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace korvi
