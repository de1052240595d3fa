// Path rules: normalisation and resolution. A resolved path lies at or
// below the root, also when read only up to a NUL byte (as the system
// calls read it); a path holding a NUL is refused; the workspace path of a
// resolved path is the normalised path; normalising is idempotent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "scratch.h"
#include "workspace/workspace.h"

namespace {

using korvi::workspace::Workspace;

[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what.c_str(), input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// True when `abs` names the root or a path below it, element by element,
// with no "." or ".." element.
bool Inside(const std::string& root, std::string_view abs) {
  if (!abs.starts_with(root)) return false;
  std::string_view rest = abs.substr(root.size());
  if (rest.empty()) return true;
  if (root != "/" && rest[0] != '/') return false;
  while (!rest.empty()) {
    if (rest[0] == '/') rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    const std::string_view elem = rest.substr(0, end);
    if (elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const Workspace> ws = [] {
    auto made = Workspace::New(korvi::fuzz::ScratchDir() + "/root", {}, 0);
    if (!made) std::abort();
    return *made;
  }();
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string& root = ws->Root();

  const std::string norm = korvi::workspace::NormalizeRel(path);
  if (norm.empty() || norm[0] != '/') Fail("normalised path not rooted: " + norm, path);
  if (korvi::workspace::NormalizeRel(norm) != norm) Fail("normalising twice changes " + norm, path);

  auto abs = ws->Resolve(path);
  if (path.find('\0') != std::string_view::npos) {
    if (abs) Fail("a path with a NUL byte resolved to " + *abs, path);
    return 0;
  }
  if (!abs) Fail("a path without NUL refused: " + abs.error().message, path);
  if (!Inside(root, *abs)) Fail("resolved outside the root: " + *abs, path);
  const std::string cut = abs->substr(0, abs->find('\0'));
  if (!Inside(root, cut)) Fail("resolved outside the root up to a NUL: " + cut, path);
  if (ws->RelOf(*abs) != norm) Fail("relOf gives " + ws->RelOf(*abs) + ", want " + norm, path);
  if (auto again = ws->Resolve(norm); !again || *again != *abs)
    Fail("resolving the normalised path differs", path);
  (void)ws->ExtAllowed(path);
  (void)korvi::workspace::ExtOf(path);
  return 0;
}
