// A template root in a fresh temporary directory, with helpers to lay out
// files and to snapshot everything beside the root (which no operation may
// touch).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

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

// Runs `fn` in a child process without root's privileges (as user nobody
// when the tests run as root) and returns the text it returns, so that
// permission failures can be tested either way.
inline std::string Unprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out = fn();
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
