// The -version line: the package version, the commit and the build date,
// fixed at configure time (cmake/build-info.cmake).
#include <string>

#include "app/app.h"
#include "app/build_info.h"

namespace korvi::app {

std::string VersionLine() {
  return std::string("korvi-mcp " KORVI_BUILD_VERSION " (" KORVI_BUILD_COMMIT ", " KORVI_BUILD_DATE
                     ")\n");
}

}  // namespace korvi::app
