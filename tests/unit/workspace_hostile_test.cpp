// Hostile file systems and paths: very long and very deep paths, named
// pipes and devices inside the root, huge sparse files, NUL bytes in paths.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "unit/workspace_fixture.h"

namespace korvi::workspace::testing {
namespace {

using korvi::testing::kPosix;
using korvi::testing::Native;
using korvi::testing::SystemError;

std::string Error(const Result<void>& r) { return r ? "ok" : r.error().message; }
template <class T>
std::string Error(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

// "a/a/…/a/" repeated `n` times.
std::string Deep(std::size_t n) {
  std::string p;
  p.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) p += "a/";
  return p;
}

class WorkspaceHostile : public WorkspaceTest {};

TEST_F(WorkspaceHostile, PathsTooLongToNameAreRefusedBeforeTheDisk) {
  Write("/src.tpl", "src");
  const std::string tooLong[] = {
      Deep(60000) + "x.html",                       // 120 KB, 60,000 elements
      Deep(20000) + "x.html",                       //
      "/" + std::string(1 << 20, 'a') + "/x.html",  // one 1 MiB element
      Deep(2100) + "x.html",                        // just over PATH_MAX (POSIX)
  };
  for (const std::string& p : tooLong) {
    if (!kPosix && p.size() < 32767) continue;  // Windows names up to 32767 characters
    const std::string label = std::to_string(p.size()) + " bytes";
    EXPECT_EQ(Error(ws_->WriteBytes(p, "x")), "路径过长：超出系统允许的长度") << label;
    EXPECT_EQ(Error(ws_->Mkdir(p)), "路径过长：超出系统允许的长度") << label;
    EXPECT_EQ(Error(ws_->Move("/src.tpl", p)), "路径过长：超出系统允许的长度") << label;
  }
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"src.tpl"}));
}

TEST_F(WorkspaceHostile, DeepPathsThatFitAreCreated) {
  if (!kPosix)
    GTEST_SKIP() << "wine fails (after minutes) to make 2,000 nested directories; paths beyond "
                    "260 characters are covered by the Windows workspace test";
  // As deep as the platform allows: the root, 2 bytes an element and the
  // name of the write's temporary file stay below PATH_MAX.
  const std::size_t n = (4095 - root_.size() - 26) / 2;
  const std::string p = "/" + Deep(n) + "x.html";
  auto created = ws_->WriteBytes(p, "deep");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(*created);
  auto read = ws_->Read(p);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, "deep");
  EXPECT_EQ(Error(ws_->Mkdir("/" + Deep(n) + "d")), "ok");
}

TEST_F(WorkspaceHostile, LongElementIsRefusedBeforeAnyParentIsMade) {
  const std::string name(300, 'n');
  const std::string dir = root_ + Native("/a/b/" + name);
  EXPECT_TRUE(SystemError(Error(ws_->WriteBytes("/a/b/" + name + "/c.tpl", "x")),
                          "mkdir " + dir + ": ", "File name too long"));
  EXPECT_TRUE(SystemError(Error(ws_->WriteBytes("/a/b/" + name + ".tpl", "x")),
                          "open " + dir + ".tpl: ", "File name too long"));
  EXPECT_TRUE(SystemError(Error(ws_->Mkdir("/a/b/" + name + "/c")), "mkdir " + dir + ": ",
                          "File name too long"));
  EXPECT_FALSE(Exists("/a"));
}

#if !defined(_WIN32)
// Reads on a worker, so that a read that blocks fails the test instead of
// hanging it; the pipe is opened for writing afterwards to release it.
std::string ReadWithin(const Workspace& ws, const std::string& path, const std::string& unblock) {
  auto fut = std::async(std::launch::async, [&ws, path] { return Error(ws.Read(path)); });
  if (fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return fut.get();
  int fd = ::open(unblock.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  fut.wait();
  return "blocked";
}

TEST_F(WorkspaceHostile, ReadTakesRegularFilesOnly) {
  fs::create_directories(root_);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.tpl").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (root_ + "/zero.tpl").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (root_ + "/null.tpl").c_str()), 0);
  ASSERT_EQ(::symlink("pipe.tpl", (root_ + "/to-pipe.tpl").c_str()), 0);
  const std::string pipe = root_ + "/pipe.tpl";
  for (const char* p : {"/pipe.tpl", "/zero.tpl", "/null.tpl", "/to-pipe.tpl"}) {
    EXPECT_EQ(ReadWithin(*ws_, p, pipe), "目标不是普通文件") << p;
    EXPECT_EQ(Error(ws_->Edit(p, "a", "b", true)), "目标不是普通文件") << p;
  }
  // A link to a regular file is still followed.
  Write("/real.tpl", "real");
  ASSERT_EQ(::symlink("real.tpl", (root_ + "/link.tpl").c_str()), 0);
  auto read = ws_->Read("/link.tpl");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, "real");
}

TEST_F(WorkspaceHostile, ReadOfAFileReportingNoSizeStopsAtTheMargin) {
  // Files of the process information system report size 0; the read takes
  // what they hold up to the margin and never more.
  fs::create_directories(root_);
  ASSERT_EQ(::symlink("/proc/self/status", (root_ + "/status.txt").c_str()), 0);
  auto read = ws_->Read("/status.txt");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_GT(read->size, 0);
  EXPECT_LE(read->size, 64 * 1024);
}
#else
TEST_F(WorkspaceHostile, ReadTakesRegularFilesOnly) {
  GTEST_SKIP() << "named pipes, device files and symbolic links are POSIX";
}

TEST_F(WorkspaceHostile, ReadOfAFileReportingNoSizeStopsAtTheMargin) {
  GTEST_SKIP() << "the process information files are Linux's";
}
#endif

// Makes a sparse file of `size` bytes (no blocks on disk).
void Sparse(const std::string& abs, std::uint64_t size) {
  ASSERT_TRUE(korvi::testing::ResizeFile(abs, size)) << abs;
}

TEST_F(WorkspaceHostile, FilesBeyondTheReadLimitAreRefusedBeforeReading) {
  fs::create_directories(root_);
  Sparse(root_ + "/huge.tpl", std::uint64_t{100} << 30);
  Sparse(root_ + "/over.tpl", (std::uint64_t{64} << 20) + 1);
  Write("/ten.tpl", "0123456789");
  Write("/eleven.tpl", "0123456789a");
  // A read limit of 10 bytes; the upload limit stays the default.
  auto small = Workspace::New(root_, {}, 0, 10);
  ASSERT_TRUE(small);
  const struct {
    std::shared_ptr<const Workspace> ws;
    std::string path, want;
  } cases[] = {
      {ws_, "/huge.tpl", "文件大小 107374182400 字节，超过读取上限 67108864 字节"},
      {ws_, "/over.tpl", "文件大小 67108865 字节，超过读取上限 67108864 字节"},
      {*small, "/eleven.tpl", "文件大小 11 字节，超过读取上限 10 字节"},
      {*small, "/ten.tpl", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.ws->Read(c.path)), c.want) << c.path;
    // An edit reads the same way; nothing matches in the files that fit.
    const std::string edited = Error(c.ws->Edit(c.path, "x", "y", true));
    EXPECT_EQ(edited, c.want == "ok" ? "未在 " + c.path + " 中找到 oldString" : c.want) << c.path;
  }
  EXPECT_EQ(Slurp("/eleven.tpl"), "0123456789a");
}

TEST_F(WorkspaceHostile, LongPathInAReadErrorIsCutShort) {
  const std::string name(1 << 20, 'a');
  const std::string full = root_ + Native("/" + name + "/x.tpl");
  // Windows reports a name it cannot hold as a missing path.
  const std::string want =
      kPosix ? "stat " + full.substr(0, 256) + "\xE2\x80\xA6: File name too long" : "目标不存在";
  EXPECT_EQ(Error(ws_->Read("/" + name + "/x.tpl")), want);
  EXPECT_EQ(Error(ws_->Edit("/" + name + "/x.tpl", "a", "b", false)), want);
  // Within the platform's limit the path is shown whole.
  const std::string elem(300, 'e');
  EXPECT_EQ(Error(ws_->Read("/" + elem + ".tpl")),
            kPosix ? "stat " + root_ + "/" + elem + ".tpl: File name too long" : "目标不存在");
}

TEST_F(WorkspaceHostile, ResolveRefusesANulByte) {
  const std::string withNul[] = {
      std::string("..\0x", 4),     std::string("/..\0", 4),   std::string("a/..\0/x", 7),
      std::string("a\0b/../c", 8), std::string("x\0.tpl", 6), std::string("\0", 1),
  };
  for (const std::string& p : withNul) {
    EXPECT_EQ(Error(ws_->Resolve(p)), "路径越界或不被允许");
    EXPECT_EQ(Error(ws_->Read(p)), "路径越界或不被允许");
  }
  for (const std::string& p : {std::string("..\0x.tpl", 8), std::string("a.exe\0.tpl", 10)})
    EXPECT_EQ(Error(ws_->WriteBytes(p, "x")), "路径越界或不被允许");
  // An element with a NUL that ".." removes leaves nothing to refuse.
  EXPECT_EQ(Error(ws_->WriteBytes(std::string("a\0b/../c.tpl", 12), "c")), "ok");
  EXPECT_EQ(Slurp("/c.tpl"), "c");
}

}  // namespace
}  // namespace korvi::workspace::testing
