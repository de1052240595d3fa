#include "app/app.h"

namespace korvi::app {

void StartupConnection(config::Config& cfg, const std::string& credential, bool login) {
  (void)login;
  if (!credential.empty()) {
    if (cfg.Fields().ServerURL.empty()) Fatal("凭证模式需要 -server 指定业务服务器地址");
    cfg.Fields().EditorPath = "/api/mcp/v1/editor/";
    cfg.SetToken(credential);
  }
}

}  // namespace korvi::app
