// Number text to double, the same in every locale and with every standard
// library: the shortest-round-trip rules of std::from_chars (correctly
// rounded, nothing but the number itself). Thread-safe: pure function.
#pragma once

#include <optional>
#include <string_view>

namespace korvi {

// The double nearest to `text`, a decimal number the caller has already
// checked (optional '-', digits, optional fraction and exponent). nullopt
// when the text is not wholly a number, or its value is beyond the range of a
// double: infinite, or not zero yet rounding to zero. Results below the
// smallest normal double come back as subnormals.
std::optional<double> ParseDouble(std::string_view text);

}  // namespace korvi
