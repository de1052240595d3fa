// The defaults that the settings record and the template workspace both
// start from: the upload limit and the extension whitelist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi {

// Bytes of one upload or written file.
inline constexpr std::int64_t kDefaultMaxUpload = 16777216;

// The 22 default whitelist entries, in order.
const std::vector<std::string>& DefaultExtensions();

}  // namespace korvi
