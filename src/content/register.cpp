/*
 * Defines registerContentTools over a server and a base path; its body only casts both arguments
 * to void.
 */
#include "content/content.h"

namespace korvi::content {

void registerContentTools(server::Server& srv, const std::string& basePath) {
  (void)srv;
  (void)basePath;
}

}  // namespace korvi::content
