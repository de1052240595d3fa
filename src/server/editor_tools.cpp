#include "server/server.h"

namespace korvi::server {

void Server::registerEditorTools() {}

}  // namespace korvi::server
