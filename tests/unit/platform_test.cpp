// The platform layer through real files in a temporary directory and a real
// pipe: the atomic replace, a directory walk deeper than the path limit,
// the wait for input with a time limit, a thread with its own stack size,
// and the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/stdio.h"
#include "platform/thread.h"
#include "platform/time.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korvi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("korvi-platform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .generic_string();
    fs::remove_all(dir_);
    ASSERT_TRUE(MakeDirs(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Slurp(const std::string& path) {
    File f;
    EXPECT_EQ(OpenForReading(path, f), 0) << path;
    std::string out;
    char buf[4096];
    for (std::size_t n = 1; n != 0;) {
      EXPECT_EQ(Read(f, buf, sizeof buf, n), 0);
      out.append(buf, n);
    }
    return out;
  }

  Result<void> Put(const std::string& path, std::string_view data) {
    File f;
    if (int err = CreateExclusive(path, f); err != 0)
      return std::unexpected(SysError("open", path, err));
    if (int err = WriteAll(f, data); err != 0) return std::unexpected(SysError("write", path, err));
    if (int err = Sync(f); err != 0) return std::unexpected(SysError("sync", path, err));
    if (int err = f.Close(); err != 0) return std::unexpected(SysError("close", path, err));
    return {};
  }

  std::string dir_;
};

// Another program (an editor, an indexer, a virus scanner) holds the old
// file open for a moment: the replace waits for it (Windows) or goes ahead
// (POSIX), and the new bytes are in place unchanged.
TEST_F(PlatformFiles, ReplacePutsTheNewFileInPlaceOfOneHeldOpenForAMoment) {
  const std::string target = dir_ + "/page.tpl", temp = dir_ + "/.page.tpl.tmp";
  ASSERT_TRUE(Put(target, "old\n"));
  File reader;
  ASSERT_EQ(OpenForReading(target, reader), 0);
  std::thread closer([&reader] {
    std::this_thread::sleep_for(100ms);
    reader.Close();
  });

  // Bytes go to the file unchanged: no "\r" before the line breaks.
  const std::string text = "line one\nline two\n\xe6\xa8\xa1\xe6\x9d\xbf\n";
  ASSERT_TRUE(Put(temp, text));
  const int replaced = Replace(temp, target);
  closer.join();
  ASSERT_EQ(replaced, 0) << ErrorText(replaced);
  EXPECT_EQ(Slurp(target), text);
  FileInfo info;
  EXPECT_EQ(Stat(temp, info, false), kNotFound);
  EXPECT_EQ(Stat(target, info, true), 0);
  EXPECT_EQ(info.kind, Kind::kFile);
  EXPECT_EQ(info.size, static_cast<std::int64_t>(text.size()));

  // Exclusive creation refuses a file that is there.
  File again;
  EXPECT_EQ(CreateExclusive(target, again), kExists);
  EXPECT_FALSE(again.IsOpen());
}

TEST_F(PlatformFiles, AChineseFileNameIsWrittenListedAndRead) {
  const std::string name = "\xe6\xa8\xa1\xe6\x9d\xbf.tpl";  // 模板.tpl
  ASSERT_TRUE(Put(dir_ + "/" + name, "x"));
  Dir d;
  ASSERT_EQ(Dir::Open(dir_, d), 0);
  std::vector<std::string> names;
  bool more = true;
  while (more) {
    std::string_view n;
    ASSERT_EQ(d.Next(n, more), 0);
    if (more) names.emplace_back(n);
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(Slurp(dir_ + "/" + name), "x");
}

// A chain of directories whose path is longer than the limit of a plain
// system call (PATH_MAX; on Windows MAX_PATH, beyond which "\\?\" paths
// go): made, walked from parent to child and removed from the bottom up.
TEST_F(PlatformFiles, WalkGoesDeeperThanThePathLimit) {
#if defined(_WIN32)
  constexpr std::size_t kPlainLimit = 260;
#else
  constexpr std::size_t kPlainLimit = kPathMax;
#endif
  const std::string elem(100, 'd');
  std::string deep = dir_;
  std::size_t depth = 0;
  while (deep.size() <= kPlainLimit + 200) {
    deep += "/" + elem;
    ++depth;
  }
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep));  // an existing directory is success

  std::vector<Dir> chain(1);
  ASSERT_EQ(Dir::Open(dir_, chain[0]), 0);
  for (;;) {
    bool more = true;
    std::string_view name;
    ASSERT_EQ(chain.back().Next(name, more), 0);
    if (!more) break;
    ASSERT_EQ(name, elem);
    FileInfo info;
    ASSERT_EQ(chain.back().StatChild(elem.c_str(), info), 0);
    ASSERT_EQ(info.kind, Kind::kDir);
    Dir child;
    ASSERT_EQ(chain.back().OpenChild(elem.c_str(), true, child), 0) << chain.size();
    chain.push_back(std::move(child));
  }
  EXPECT_EQ(chain.size(), depth + 1);
  while (chain.size() > 1) {
    chain.pop_back();
    ASSERT_EQ(chain.back().Remove(elem.c_str(), true), 0) << chain.size();
  }
  FileInfo info;
  EXPECT_EQ(Stat(dir_ + "/" + elem, info, false), kNotFound);
}

TEST_F(PlatformFiles, MakeDirsNamesTheElementThatIsAFile) {
  ASSERT_TRUE(Put(dir_ + "/file", ""));
  auto made = MakeDirs(dir_ + "/file/sub/leaf");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, SysError("mkdir", dir_ + "/file", kNotDir).message);
}

#if !defined(_WIN32)
TEST_F(PlatformFiles, ErrorsReadOpPathReason) {
  FileInfo info;
  const int err = Stat(dir_ + "/missing", info, true);
  EXPECT_EQ(SysError("stat", "/t/missing", err).message,
            "stat /t/missing: No such file or directory");
  EXPECT_EQ(ErrorText(kNameTooLong), "File name too long");
  EXPECT_EQ(Stat(std::string("a\0b", 3), info, true), kInvalid);
}
#endif

// The wait for input over a real pipe: nothing comes within the time, then
// a byte, then the end of input once the writer closes.
TEST(PlatformStdio, WaitReadableTimesOutThenSeesInputAndTheEnd) {
  int fds[2];
#if defined(_WIN32)
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitReadable(fds[0], 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  std::size_t wrote = 0;
  ASSERT_EQ(WriteSome(fds[1], "x", wrote), 0);
  EXPECT_EQ(wrote, 1u);
  EXPECT_TRUE(WaitReadable(fds[0], 10000));
  char c = 0;
  std::size_t got = 0;
  ASSERT_EQ(ReadSome(fds[0], &c, 1, got), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, 'x');

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
#if defined(_WIN32)
    ::_close(fds[1]);
#else
    ::close(fds[1]);
#endif
  });
  EXPECT_TRUE(WaitReadable(fds[0], 10000));  // the end counts as input
  closer.join();
  ASSERT_EQ(ReadSome(fds[0], &c, 1, got), 0);
  EXPECT_EQ(got, 0u);
#if defined(_WIN32)
  ::_close(fds[0]);
#else
  ::close(fds[0]);
#endif
}

// 12 MiB of stack: more than a default secondary thread gets (8 MiB on
// Linux, 512 KiB on macOS), so the body only survives with the size asked.
void UseStack(std::size_t depth, std::atomic<std::size_t>& reached) {
  volatile char frame[64 << 10];
  frame[0] = static_cast<char>(depth);
  reached = depth;
  if (depth > 1) UseStack(depth - 1, reached);
  frame[1] = frame[0];
}

TEST(PlatformThread, RunsTheBodyWithTheStackItAsksFor) {
  std::atomic<std::size_t> reached{0};
  Thread t;
  ASSERT_EQ(t.Start([&] { UseStack(12 * 16, reached); }, 32 << 20), 0);
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_FALSE(t.Joinable());
  EXPECT_EQ(reached.load(), 1u);
}

// The UTC calendar is arithmetic, the same on every system: dates both
// ways, weekdays, leap years, before 1970, and fields out of range.
TEST(PlatformTime, UtcCalendarBothWays) {
  struct Case {
    std::int64_t seconds;
    int year, month, day, hour, minute, second, weekday;
  };
  const std::vector<Case> cases = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {784111777, 1994, 11, 6, 8, 49, 37, 0},
      {1700000000, 2023, 11, 14, 22, 13, 20, 2},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},      // a leap day of a 400th year
      {4107542399, 2100, 2, 28, 23, 59, 59, 0},  // 2100 has no 29 February
      {-1, 1969, 12, 31, 23, 59, 59, 3},
      {-2208988800, 1900, 1, 1, 0, 0, 0, 1},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5},
  };
  for (const Case& c : cases) {
    const korvi::platform::LocalTime t = korvi::platform::ToUtc(c.seconds);
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekday}),
              std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday}))
        << c.seconds;
    EXPECT_EQ(t.utcOffset, 0);
    EXPECT_EQ(korvi::platform::FromUtc(t), c.seconds);
  }
  const auto at = [](int y, int mo, int d, int h, int mi, int s) {
    korvi::platform::LocalTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    return korvi::platform::FromUtc(t);
  };
  EXPECT_EQ(at(2016, 12, 31, 23, 59, 60), 1483228800);  // a leap second: the next second
  EXPECT_EQ(at(2023, 13, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(at(2023, 0, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(at(2023, 4, 31, 0, 0, 0), std::nullopt);
  EXPECT_EQ(at(2023, 2, 29, 0, 0, 0), std::nullopt);
  EXPECT_EQ(at(2024, 2, 29, 0, 0, 0), 1709164800);
  EXPECT_EQ(at(2023, 1, 1, 24, 0, 0), std::nullopt);
  EXPECT_EQ(at(2023, 1, 1, 0, 60, 0), std::nullopt);
  EXPECT_EQ(at(2023, 1, 0, 0, 0, 0), std::nullopt);
}

TEST(PlatformPath, CleanAndRelative) {
  struct Case {
    const char* in;
    const char* clean;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "."},
                                                   {"/", "/"},
                                                   {"a//b/./c/..", "a/b"},
                                                   {"/../x/", "/x"},
                                                   {"../../a", "../../a"},
                                                   {"a/../..", ".."}}) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  }
  std::string rel;
  EXPECT_TRUE(RelPath("/r", "/r/a/b", rel));
  EXPECT_EQ(rel, "a/b");
  EXPECT_TRUE(RelPath("/r/a", "/r/b", rel));
  EXPECT_EQ(rel, "../b");
  EXPECT_FALSE(RelPath("/r", "r", rel));
  EXPECT_EQ(DirOf("/a/b"), "/a");
  EXPECT_EQ(DirOf("/a"), "/");
  EXPECT_EQ(DirOf("a"), ".");
  EXPECT_EQ(BaseOf("/a/b.tpl"), "b.tpl");
#if defined(_WIN32)
  EXPECT_EQ(DirOf("C:\\site\\a.tpl"), "C:\\site");
  EXPECT_EQ(BaseOf("C:\\site/css\\a.css"), "a.css");
#else
  EXPECT_EQ(BaseOf("a\\b.tpl"), "a\\b.tpl");  // a name, not a separator
#endif
}

}  // namespace
}  // namespace korvi::platform
