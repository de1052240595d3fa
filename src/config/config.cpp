// The settings record: defaults, setters, the display snapshot and the URL
// rules of the editor service.
#include "config/config.h"

#include <utility>

namespace korvi::config {
namespace {

// Returned by BaseOf when ServerURL is empty or only slashes, so EditorUrl and LoginUrl both fail
// with it before building any address.
constexpr const char* kNoServer =
    "未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数";

}  // namespace

// The member initialisers of Settings give every default except Extensions, filled here; path
// stays empty, so Save fails until SetPath gives one.
std::shared_ptr<Config> Config::NewConfig() {
  auto c = std::make_shared<Config>();
  c->s_.Extensions = DefaultExtensions();
  return c;
}

// LoadConfig runs this after decoding, because the file may set these members to empty or to zero
// or less.
void Config::ApplyDefaults() {
  std::unique_lock lock(mu_);
  if (s_.TemplateDir.empty()) s_.TemplateDir = kDefaultTemplateDir;
  if (s_.EditorPath.empty()) s_.EditorPath = "/";
  if (s_.Extensions.empty()) s_.Extensions = DefaultExtensions();
  if (s_.MaxUpload <= 0) s_.MaxUpload = kDefaultMaxUpload;
}

std::string Config::Token() const {
  std::shared_lock lock(mu_);
  return s_.token;
}

void Config::SetToken(const std::string& token) {
  std::unique_lock lock(mu_);
  s_.token = token;
}

void Config::SetServer(const std::string& serverURL, const std::string& editorPath) {
  std::unique_lock lock(mu_);
  if (!serverURL.empty()) s_.ServerURL = serverURL;
  if (!editorPath.empty()) s_.EditorPath = editorPath;
}

void Config::SetCredentials(const std::string& username, const std::string& password) {
  std::unique_lock lock(mu_);
  if (!username.empty()) s_.Username = username;
  if (!password.empty()) s_.Password = password;
}

void Config::SetTemplateDir(const std::string& dir) {
  std::unique_lock lock(mu_);
  if (!dir.empty()) s_.TemplateDir = dir;
}

std::string Config::Path() const {
  std::shared_lock lock(mu_);
  return s_.path;
}

void Config::SetPath(const std::string& path) {
  std::unique_lock lock(mu_);
  s_.path = path;
}

Settings Config::Get() const {
  std::shared_lock lock(mu_);
  return s_;
}

json::Value Config::Snapshot() const {
  std::shared_lock lock(mu_);
  json::Value m = json::Value::object();
  m["templateDir"] = s_.TemplateDir;
  m["serverUrl"] = s_.ServerURL;
  m["username"] = s_.Username;
  // The password and the token appear only as whether they are set, never as their text.
  m["passwordSet"] = !s_.Password.empty();
  m["editorPath"] = s_.EditorPath;
  m["extensions"] = s_.Extensions;
  m["maxUpload"] = s_.MaxUpload;
  m["loggedIn"] = !s_.token.empty();
  m["configPath"] = s_.path;
  return m;
}

// Normalised to start and end with a slash: "" gives "/", "cms" gives "/cms/", "/cms/" stays as it
// is. The lock is released before the string work.
std::string Config::EditorPrefix() const {
  std::string p;
  {
    std::shared_lock lock(mu_);
    p = s_.EditorPath;
  }
  if (p.empty()) p = "/";
  if (!p.starts_with('/')) p.insert(0, 1, '/');
  if (!p.ends_with('/')) p += '/';
  return p;
}

namespace {

// The server address without its trailing slashes, or the missing-server error.
Result<std::string> BaseOf(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) return Fail(kNoServer);
  return url;
}

}  // namespace

Result<std::string> Config::EditorUrl(const std::string& endpoint) const {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = s_.ServerURL;
  }
  auto base = BaseOf(std::move(server));
  if (!base) return base;
  std::string_view name = endpoint;
  if (name.starts_with('/')) name.remove_prefix(1);
  return *base + EditorPrefix() + std::string(name);
}

Result<std::string> Config::LoginUrl() const {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = s_.ServerURL;
  }
  auto base = BaseOf(std::move(server));
  if (!base) return base;
  // The login address ignores EditorPath and hangs directly off the server base.
  return *base + "/api/login";
}

}  // namespace korvi::config
