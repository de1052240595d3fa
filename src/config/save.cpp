// Writing the configuration file: the persisted members as indented JSON,
// replaced atomically (a hidden temporary file in the same directory, synced,
// then renamed), so a failed or interrupted save never leaves a partial record.
#include <string>

#include "config/config.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/path.h"

namespace korvi::config {
namespace {

// The directory part of a path, lexically cleaned; "." when there is none.
std::string DirOf(const std::string& path) { return platform::CleanPath(platform::DirOf(path)); }

// Replaced at the target of a link, so the link stays; an existing file
// keeps its permission bits, a new one is created 0600.
Result<void> WriteAtomic(const std::string& path, const std::string& data) {
  platform::ReplaceOptions options;
  options.newMode = 0600;
  options.keepOwner = false;
  return platform::ReplaceFile(
      path, path, [&data](platform::AtomicFile& file) { return file.Write(data); }, options);
}

}  // namespace

std::string FileText(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["templateDir"] = s.TemplateDir;
  if (!s.ServerURL.empty()) o["serverUrl"] = s.ServerURL;
  if (!s.Username.empty()) o["username"] = s.Username;
  if (!s.Password.empty()) o["password"] = s.Password;
  if (!s.EditorPath.empty()) o["editorPath"] = s.EditorPath;
  if (!s.Extensions.empty()) o["extensions"] = s.Extensions;
  if (s.MaxUpload != 0) o["maxUpload"] = s.MaxUpload;
  return json::Write(o, 2) + "\n";
}

Result<void> Config::Save() const {
  // Held across the copy and the write, so saves land in the order their
  // values were taken and never interleave.
  std::lock_guard saving(saveMu_);
  Settings file;
  {
    std::shared_lock lock(mu_);
    file.TemplateDir = s_.TemplateDir;
    file.ServerURL = s_.ServerURL;
    file.Username = s_.Username;
    file.Password = s_.Password;
    file.EditorPath = s_.EditorPath;
    file.Extensions = s_.Extensions;
    file.MaxUpload = s_.MaxUpload;
    file.path = s_.path;
  }
  if (file.path.empty()) return Fail("未配置配置文件路径");
  std::string text = FileText(file);
  const std::string dir = DirOf(file.path);
  if (auto r = platform::MakeDirs(dir); !r && dir != ".") return r;
  return WriteAtomic(file.path, text);
}

}  // namespace korvi::config
