// The defaults that the settings record and the template workspace both
// start from: the template directory, the upload limit and the extension
// whitelist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvi {

// The template directory, relative to the working directory.
inline constexpr std::string_view kDefaultTemplateDir = "templates";

// Bytes of one upload or written file.
inline constexpr std::int64_t kDefaultMaxUpload = 16777216;

// The 22 default whitelist entries, in order.
const std::vector<std::string>& DefaultExtensions();

}  // namespace korvi
