// The default extension whitelist.
#include "base/defaults.h"

namespace korvi {

// Built on first call (thread-safe static initialisation) and shared by reference; NewConfig and
// ApplyDefaults copy it.
const std::vector<std::string>& DefaultExtensions() {
  static const std::vector<std::string> kList = {
      "tpl", "html", "htm",  "css", "js",   "mjs", "json", "txt",  "md",    "xml", "svg",
      "png", "jpg",  "jpeg", "gif", "webp", "ico", "bmp",  "woff", "woff2", "ttf", "eot"};
  return kList;
}

}  // namespace korvi
