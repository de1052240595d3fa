// Writing the configuration file: the persisted members as indented JSON,
// replaced atomically (a hidden temporary file in the same directory, synced,
// then renamed), so a failed or interrupted save never leaves a partial record.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "config/config.h"

namespace korvi::config {
namespace {

std::string platformError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::system_category().message(err);
}

// The directory part of a path, lexically cleaned; "." when there is none.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // Clean the directory: drop "." and empty elements, resolve "..".
  bool abs = !dir.empty() && dir[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string elem = dir.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Creates `dir` and its missing parents with permission 0755.
Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(platformError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(platformError("mkdir", dir, err));
  }
  return {};
}

// Follows symbolic links so that a linked configuration file is replaced at
// its target and the link stays.
std::string resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return path;
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      auto slash = path.find_last_of('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return path;
}

// An existing file keeps its permission bits; a new one is created 0600.
Result<void> writeAtomic(const std::string& path, const std::string& data) {
  const std::string target = resolveLinks(path);
  auto file = AtomicFile::Create(target, path);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (auto ok = file->Chmod(st.st_mode & 07777); !ok) return ok;
  }
  if (auto ok = file->Write(data); !ok) return ok;
  return file->Commit();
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
  const std::string dir = dirOf(file.path);
  if (auto r = makeDirs(dir); !r && dir != ".") return r;
  return writeAtomic(file.path, text);
}

}  // namespace korvi::config
