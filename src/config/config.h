// The process-wide settings record: template directory, business server
// address, login user name and password, editor prefix, extension whitelist,
// upload limit, the path of its JSON file and the in-memory bearer token.
// Thread-safety: every accessor takes the reader/writer lock (reads shared,
// writes exclusive); no lock is held across file or network work. Start-up,
// before serving, may use the Unlocked* fields directly through Fields().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/result.h"
#include "json/json.h"

namespace korvi::config {

inline constexpr const char* kDefaultFile = ".plenora-mcp.json";
using korvi::DefaultExtensions;  // the whitelist and the upload limit that
using korvi::kDefaultMaxUpload;  // a fresh record starts from

// The persisted members and the two in-memory ones.
struct Settings {
  std::string TemplateDir{kDefaultTemplateDir};
  std::string ServerURL;
  std::string Username;
  std::string Password;
  std::string EditorPath = "/";
  std::vector<std::string> Extensions;  // filled with the defaults by NewConfig
  std::int64_t MaxUpload = kDefaultMaxUpload;
  std::string path;   // file path; empty when the record has no file
  std::string token;  // bearer token; never persisted
};

class Config {
 public:
  // Defaults, no file path.
  static std::shared_ptr<Config> NewConfig();
  // Reads the file (empty path: the default name). A missing file gives the
  // defaults; other read failures come back as the platform's error; a parse
  // failure as "解析配置文件 <path> 失败：<reason>".
  static Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);

  // Fills an empty TemplateDir, EditorPath or Extensions and a MaxUpload of
  // 0 or less with the defaults.
  void ApplyDefaults();
  // Writes the persisted members to the file: missing directories created
  // 0755, the file replaced atomically, 0600 when new, an existing file (or
  // a link's target) keeping its permission bits. Saves are serialised.
  // No path: "未配置配置文件路径"; else the platform's error.
  Result<void> Save() const;

  // Setters store a value only when it is non-empty, except SetToken and
  // SetPath, which store what they are given.
  std::string Token() const;
  void SetToken(const std::string& token);
  void SetServer(const std::string& serverURL, const std::string& editorPath);
  void SetCredentials(const std::string& username, const std::string& password);
  void SetTemplateDir(const std::string& dir);
  std::string Path() const;
  void SetPath(const std::string& path);

  // A consistent copy of every field, under the shared lock.
  Settings Get() const;
  // The nine-entry display map (keys sorted when written).
  json::Value Snapshot() const;

  // URL rules of the editor service.
  std::string EditorPrefix() const;
  Result<std::string> EditorUrl(const std::string& endpoint) const;
  Result<std::string> LoginUrl() const;

  // Direct access for the single-threaded start-up only.
  Settings& Fields() { return s_; }

 private:
  mutable std::shared_mutex mu_;
  mutable std::mutex saveMu_;  // serialises Save
  Settings s_;
};

// The configuration file's JSON text (two-space indent, trailing line break).
std::string FileText(const Settings& s);

}  // namespace korvi::config
