// A template root in a fresh temporary directory, with helpers to lay out
// files and to snapshot everything beside the root (which no operation may
// touch).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace korvi::workspace::testing {

namespace fs = std::filesystem;

inline std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvi-ws-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return made;
}

// Writes a file at an absolute path, creating its parents.
inline void PutFile(const std::string& abs, const std::string& content) {
  fs::create_directories(fs::path(abs).parent_path());
  std::ofstream(abs, std::ios::binary) << content;
}

// The user the tests switch to when they run as root.
inline constexpr uid_t kNobody = 65534;

// Runs `fn` in a child process and returns the text it returns, or "child
// failed" when the child does not end normally (a crash, an abort, or 3
// when it could not drop root's privileges). With `dropRoot` the child runs
// as user nobody when the tests run as root, so that permission failures
// can be tested either way.
inline std::string InChild(const std::function<std::string()>& fn, bool dropRoot = false) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (dropRoot && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(3);
    std::string out;
    try {
      out = fn();
    } catch (...) {  // never back into the test runner's own process
      ::_exit(4);
    }
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// InChild as user nobody when the tests run as root.
inline std::string Unprivileged(const std::function<std::string()>& fn) {
  return InChild(fn, true);
}

// Removes the tree at `abs` whatever its depth: walks down relative to each
// directory's descriptor and climbs back through "..".
inline void RemoveDeep(const std::string& abs) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;  // from `abs` down to the current directory
  for (;;) {
    std::string sub;
    DIR* d = ::fdopendir(::dup(fd));
    ASSERT_NE(d, nullptr);
    ::rewinddir(d);
    while (const dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      if (::unlinkat(fd, n.c_str(), 0) != 0 && sub.empty()) sub = n;
    }
    ::closedir(d);
    if (!sub.empty()) {
      int next = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(next, 0) << sub;
      ::close(fd);
      fd = next;
      names.push_back(sub);
      continue;
    }
    if (names.empty()) break;
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(up, 0);
    ::close(fd);
    fd = up;
    ASSERT_EQ(::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR), 0);
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(abs.c_str());
}

// Makes `depth` nested directories named `name` below `abs`, with a file
// "leaf.tpl" at the bottom, each created relative to its parent.
inline void MakeChain(const std::string& abs, const std::string& name, int depth) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  int file = ::openat(fd, "leaf.tpl", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "leaf", 4), 4);
  ::close(file);
  ::close(fd);
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = MakeTempDir();
    ::chmod(parent_.c_str(), 0755);  // reachable by an unprivileged child
    root_ = parent_ + "/root";
    // Neighbours of the root that must never change.
    Put(parent_ + "/outside.tpl", "outside");
    Put(parent_ + "/x.txt", "sibling x");
    Put(parent_ + "/rootsibling/a.tpl", "sibling");
    fs::create_directories(parent_ + "/etc");
    Put(parent_ + "/etc/hosts", "127.0.0.1");
    auto ws = Workspace::New(root_, {}, 0);
    ASSERT_TRUE(ws.has_value()) << ws.error().message;
    ws_ = *ws;
    before_ = Outside();
  }

  void TearDown() override {
    if (!::testing::Test::HasFailure()) {
      EXPECT_EQ(before_, Outside()) << "something beside the root changed";
    }
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(parent_, ec))
      if (e.is_directory(ec)) ::chmod(e.path().c_str(), 0755);
    fs::remove_all(parent_, ec);
  }

  // Writes a file below the root (workspace path), creating parents.
  void Write(const std::string& rel, const std::string& content) { Put(root_ + rel, content); }
  static void Put(const std::string& abs, const std::string& content) { PutFile(abs, content); }
  std::string Slurp(const std::string& rel) const {
    std::ifstream in(root_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((root_ + rel).c_str(), &st) == 0;
  }
  // Names in a directory below the root, hidden ones included.
  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_ + rel)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Everything in the parent directory except the root's subtree: type,
  // size, mode, mtime and content.
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> snap;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(parent_, ec); it != fs::end(it);
         it.increment(ec)) {
      std::string p = it->path().string();
      if (p == root_) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      ::lstat(p.c_str(), &st);
      std::ostringstream v;
      v << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        v << " " << in.rdbuf();
      }
      snap[p] = v.str();
    }
    struct stat st {};
    ::lstat(parent_.c_str(), &st);
    snap["<parent>"] = std::to_string(st.st_mode);
    return snap;
  }

  std::string parent_;
  std::string root_;
  std::shared_ptr<const Workspace> ws_;
  std::map<std::string, std::string> before_;
};

}  // namespace korvi::workspace::testing
