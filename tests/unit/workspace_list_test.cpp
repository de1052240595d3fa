// Directory listing: order, hidden names, recursion, links, failures and
// the time format.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <optional>
#include <set>

#include "workspace_fixture.h"

namespace korvi::workspace::testing {
namespace {

class WorkspaceList : public WorkspaceTest {
 protected:
  // Lays out six visible names at the root (two directories, four files) plus a hidden file and a
  // hidden directory. This is where the counts in the tests come from: 6 entries flat, 9
  // recursive. Img is made empty on purpose, and .cache mixes a visible and a hidden name.
  void SetUp() override {
    WorkspaceTest::SetUp();
    Write("/index.tpl", "0123456789");
    Write("/b.tpl", "b");
    Write("/A.tpl", "A");
    Write("/empty.txt", "");
    Write("/css/a.css", "a{}");
    Write("/css/sub/b.css", "b{}");
    Write("/.hidden.tpl", "h");
    Write("/.cache/x.tpl", "x");
    Write("/.cache/.y.tpl", "y");
    fs::create_directories(root_ + "/Img");
  }

  // "D /path size" per entry, in listing order.
  static std::vector<std::string> Shape(const Listing& l) {
    std::vector<std::string> out;
    for (const Entry& e : l.entries)
      out.push_back(std::string(e.dir ? "D " : "F ") + std::string(e.path) + " " +
                    std::to_string(e.size));
    return out;
  }
  // On failure this records a nonfatal failure with the error message and returns an empty vector,
  // so the caller's comparison still runs and also fails.
  std::vector<std::string> ShapeOf(const std::string& path, bool recursive) {
    auto l = ws_->List(path, recursive);
    EXPECT_TRUE(l) << path << ": " << (l ? "" : l.error().message);
    return l ? Shape(*l) : std::vector<std::string>{};
  }
};

using V = std::vector<std::string>;

TEST_F(WorkspaceList, FlatListsVisibleEntriesDirectoriesFirst) {
  // An empty path names the root, and the listing reports it as "/".
  auto l = ws_->List("", false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->path, "/");
  // Directories come before files, and each group is in byte order. That puts "A.tpl" before
  // "b.tpl" because 'A' (0x41) is less than 'b' (0x62). The hidden ".hidden.tpl" and ".cache" are
  // left out.
  EXPECT_EQ(Shape(*l), (V{"D /Img 0", "D /css 0", "F /A.tpl 1", "F /b.tpl 1", "F /empty.txt 0",
                          "F /index.tpl 10"}));
  // name holds only the last element, while path holds the full workspace path.
  EXPECT_EQ(l->entries[0].name, "Img");
  EXPECT_EQ(l->entries[5].name, "index.tpl");

  // A backslash is taken as a separator, and a trailing one is dropped: "css\\" becomes "/css".
  auto css = ws_->List("css\\", false);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->path, "/css");
  EXPECT_EQ(Shape(*css), (V{"D /css/sub 0", "F /css/a.css 3"}));
  EXPECT_EQ(css->entries[0].name, "sub");
}

TEST_F(WorkspaceList, RecursiveGivesFullPathsAndSkipsHiddenTrees) {
  EXPECT_EQ(ShapeOf("/css", true), (V{"D /css/sub 0", "F /css/a.css 3", "F /css/sub/b.css 3"}));
  // Nine entries: the six at the root, plus css/sub, css/a.css and css/sub/b.css. Nothing under
  // .cache appears.
  EXPECT_EQ(ShapeOf("/", true),
            (V{"D /Img 0", "D /css 0", "D /css/sub 0", "F /A.tpl 1", "F /b.tpl 1", "F /css/a.css 3",
               "F /css/sub/b.css 3", "F /empty.txt 0", "F /index.tpl 10"}));
  // A hidden directory named directly is listed, still without hidden names.
  EXPECT_EQ(ShapeOf("/.cache", false), (V{"F /.cache/x.tpl 1"}));
  EXPECT_EQ(ShapeOf("/.cache", true), (V{"F /.cache/x.tpl 1"}));
  // Climbing above the root with ".." is expected to land on the root rather than fail.
  EXPECT_EQ(ShapeOf("../..", false), ShapeOf("/", false));
}

TEST_F(WorkspaceList, RecursiveWalkReportsEntriesFoundSoFar) {
  for (const bool recursive : {false, true}) {
    std::vector<std::uint64_t> counts;
    std::string last;
    // An interval of 0 ms lets every report through, so counts records each call.
    Progress p(
        [&](std::uint64_t done, std::optional<std::uint64_t> total, std::string_view msg) {
          EXPECT_FALSE(total);
          counts.push_back(done);
          last = msg;
        },
        std::chrono::milliseconds(0));
    auto l = ws_->List("/", recursive, kMaxListing, p);
    ASSERT_TRUE(l);
    if (!recursive) {
      EXPECT_TRUE(counts.empty()) << "a single directory is no long operation";
      continue;
    }
    // The listed directory first, then each directory that added entries.
    ASSERT_GE(counts.size(), 2u);
    // The root adds 6 entries, css adds 2 (making 8) and css/sub adds 1 (making 9). Img adds
    // nothing, so it brings no report, and the counts rise strictly.
    EXPECT_EQ(counts.front(), 6u);
    EXPECT_EQ(counts.back(), 9u);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
                std::adjacent_find(counts.begin(), counts.end()) == counts.end());
    EXPECT_EQ(last, "已列出 9 项");
  }
}

TEST_F(WorkspaceList, EmptyDirectoryGivesNoEntries) {
  auto l = ws_->List("Img", true);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->path, "/Img");
  EXPECT_TRUE(l->entries.empty());
}

TEST_F(WorkspaceList, SortsByPathBytes) {
  fs::remove_all(root_);
  fs::create_directories(root_);
  for (const char* p : {"/a/x.tpl", "/a-b.tpl", "/a.tpl", "/Z.tpl", "/_.tpl", "/b/c/d.tpl"})
    Write(p, "");
  fs::create_directories(root_ + "/B");
  // Byte order puts 'B' (0x42) before 'Z' (0x5A), '_' (0x5F) and 'a' (0x61). It puts "a-b.tpl"
  // before "a.tpl" because '-' < '.', and "/a.tpl" before "/a/x.tpl" because '.' < '/'. Files from
  // every depth are sorted together after all directories.
  EXPECT_EQ(ShapeOf("/", true),
            (V{"D /B 0", "D /a 0", "D /b 0", "D /b/c 0", "F /Z.tpl 0", "F /_.tpl 0", "F /a-b.tpl 0",
               "F /a.tpl 0", "F /a/x.tpl 0", "F /b/c/d.tpl 0"}));
}

TEST_F(WorkspaceList, LinksAreListedButNeverFollowed) {
  fs::create_directory_symlink("css", root_ + "/link-dir");
  fs::create_symlink("index.tpl", root_ + "/link-file");
  fs::create_symlink("nowhere.tpl", root_ + "/dangling");
  fs::create_directory_symlink(parent_, root_ + "/css/escape");
  // Link sizes are the lengths of their targets.
  EXPECT_EQ(ShapeOf("/", false),
            (V{"D /Img 0", "D /css 0", "F /A.tpl 1", "F /b.tpl 1", "F /dangling 11",
               "F /empty.txt 0", "F /index.tpl 10", "F /link-dir 3", "F /link-file 9"}));
  auto all = ShapeOf("/", true);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& s) { return s.find("/link-dir/") != s.npos; }),
            0);
  EXPECT_NE(std::find(all.begin(), all.end(), "F /css/escape " + std::to_string(parent_.size())),
            all.end());
  // Thirteen entries: the nine flat entries, plus css/sub, css/a.css, css/escape and
  // css/sub/b.css. Nothing is reached through link-dir or escape.
  EXPECT_EQ(all.size(), 13u);
  // The listed path itself is followed.
  EXPECT_EQ(ShapeOf("/link-dir", false),
            (V{"D /link-dir/sub 0", "F /link-dir/a.css 3",
               "F /link-dir/escape " + std::to_string(parent_.size())}));
  EXPECT_EQ(ShapeOf("/link-dir", true),
            (V{"D /link-dir/sub 0", "F /link-dir/a.css 3",
               "F /link-dir/escape " + std::to_string(parent_.size()), "F /link-dir/sub/b.css 3"}));
}

TEST_F(WorkspaceList, RefusesFilesAndMissingPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.tpl", "/index.tpl 不是目录"},
      {"css\\a.css", "/css/a.css 不是目录"},
      {"/missing", "目标不存在"},
      {"/css/missing/deeper", "目标不存在"},
      {"/index.tpl/x", "stat " + root_ + "/index.tpl/x: Not a directory"},
      {std::string("/css\0x", 6), "路径越界或不被允许"},
  };
  // Each path must fail the same way whether or not the listing is recursive. A file names itself
  // as not a directory, a missing path gives one fixed message, and a file used as a parent gives
  // the system's stat error.
  for (const auto& [path, want] : cases) {
    for (bool recursive : {false, true}) {
      auto l = ws_->List(path, recursive);
      ASSERT_FALSE(l) << path;
      EXPECT_EQ(l.error().message, want);
    }
  }
}

TEST_F(WorkspaceList, UnreadableDirectoryFailsWholeWalk) {
  // The fixture's TearDown restores 0755 on every directory, so this mode does not block the
  // cleanup.
  ASSERT_EQ(::chmod((root_ + "/css/sub").c_str(), 0), 0);
  auto ws = ws_;
  // The listing runs as nobody, because as root the zero mode would not deny the open. One
  // unreadable subdirectory fails the whole recursive walk, while the flat listing still returns
  // its 6 entries.
  std::string got = Unprivileged([ws] {
    auto l = ws->List("/", true);
    auto flat = ws->List("/", false);  // does not open the subdirectory
    return (l ? std::string("listed ") + std::to_string(l->entries.size()) : l.error().message) +
           "|" + (flat ? std::to_string(flat->entries.size()) : flat.error().message);
  });
  EXPECT_EQ(got, "open " + root_ + "/css/sub: Permission denied|6");
}

// Sets TZ for one scope.
class ScopedTz {
 public:
  // tzset makes the C library reread TZ, so local-time conversions in the listing see the new
  // zone.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it again instead of setting a value.
  std::optional<std::string> old_;
};

TEST_F(WorkspaceList, ModifiedIsLocalRfc3339WithWholeSeconds) {
  // 2024-05-01T09:30:00Z plus 0.999999999 s, which is dropped, not rounded.
  struct timespec times[2] = {{1714555800, 999999999}, {1714555800, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/index.tpl").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/Img").c_str(), times, 0), 0);
  // POSIX TZ offsets count west as positive, so "XST-8" is UTC+8 and gives 09:30 + 8 h = 17:30.
  // "NST+3:30" gives 09:30 - 3:30 = 06:00. On 1 May the EST zone is in its summer rule, so the
  // offset is -04:00 and the time is 05:30.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-05-01T09:30:00Z"},
      {"XST-8", "2024-05-01T17:30:00+08:00"},
      {"NST+3:30", "2024-05-01T06:00:00-03:30"},
      {"IST-5:30", "2024-05-01T15:00:00+05:30"},
      {"EST+5EDT,M3.2.0,M11.1.0", "2024-05-01T05:30:00-04:00"},
  };
  for (const auto& [tz, want] : cases) {
    ScopedTz scoped(tz);
    auto l = ws_->List("/", false);
    ASSERT_TRUE(l);
    for (const Entry& e : l->entries) {
      if (e.path == "/index.tpl" || e.path == "/Img") {
        EXPECT_EQ(e.modified, want) << tz;
      }
    }
  }
}

// Counts entries of /proc/self/fd, including the descriptor the iterator itself holds. That extra
// one is the same in every call, so two counts can be compared.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class WorkspaceListDeep : public WorkspaceTest {
 protected:
  // RemoveDeep goes first, walking by descriptor, so the base TearDown only has to remove a
  // shallow tree.
  void TearDown() override {
    RemoveDeep(root_);
    WorkspaceTest::TearDown();
  }
};

TEST_F(WorkspaceListDeep, TreeBeyondThePathLimitIsListedWhole) {
  constexpr int kDepth = 5000;
  // 5000 levels of "/d" give a leaf path of 10,000 + 9 bytes, far beyond PATH_MAX.
  MakeChain(root_, "d", kDepth);
  const int fds = OpenDescriptors();
  auto l = ws_->List("/", true);
  ASSERT_TRUE(l) << l.error().message;
  // An equal count shows the walk closed every descriptor it opened.
  EXPECT_EQ(OpenDescriptors(), fds);
  ASSERT_EQ(l->entries.size(), kDepth + 1u);
  std::string dir;
  for (int i = 0; i < kDepth; ++i) {
    dir += "/d";
    ASSERT_EQ(l->entries[i].path, dir);
    ASSERT_TRUE(l->entries[i].dir);
  }
  const Entry leaf = l->entries[kDepth];
  EXPECT_EQ(leaf.path, dir + "/leaf.tpl");
  EXPECT_EQ(leaf.name, "leaf.tpl");
  EXPECT_EQ(leaf.size, 4);
  EXPECT_FALSE(leaf.dir);
  EXPECT_GT(leaf.path.size(), std::size_t{PATH_MAX});
  // What the listing shows can be read, and the edit that reads it too.
  auto read = ws_->Read(std::string(leaf.path));
  ASSERT_TRUE(read) << read.error().message.substr(0, 300);
  EXPECT_EQ(read->content, "leaf");
  auto edit = ws_->Edit(std::string(leaf.path), "leaf", "LEAF", false);
  ASSERT_FALSE(edit);  // the write side refuses paths it cannot name
  EXPECT_EQ(edit.error().message, "路径过长：超出系统允许的长度");
}

TEST_F(WorkspaceListDeep, ListingBeyondTheLimitEndsInAnError) {
  // 40 levels of 200-byte names: about 160 KB of paths in 40 entries.
  const std::string name(200, 'n');
  // The entry at level k has a path of k × 201 bytes, so the paths add up to about 201 × 40 × 41 /
  // 2 ≈ 165,000 bytes.
  MakeChain(root_, name, 40);
  auto whole = ws_->List("/", true);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->entries.size(), 41u);
  std::size_t text = 0;
  for (const Entry& e : whole->entries) text += e.name.size() + e.path.size();
  // Half of the name and path text is refused. Allowing the full text plus 120 bytes per entry is
  // accepted.
  auto refused = ws_->List("/", true, text / 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "列表超过上限 " + std::to_string(text / 2) +
                                         " 字节：请列出其中的子目录，或不用 recursive");
  EXPECT_TRUE(ws_->List("/", true, text + 41 * 120));
  // The single root entry carries a 200-byte name and a 201-byte path, which exceeds 100 but fits
  // in 1000.
  auto flat = ws_->List("/", false, 100);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message, "列表超过上限 100 字节：请列出其中的子目录，或不用 recursive");
  EXPECT_TRUE(ws_->List("/", false, 1000));
}

// Each level of a deep tree has subdirectories still to visit while the walk
// goes deeper: far more than the walk keeps open at once.
TEST_F(WorkspaceListDeep, BranchingDeepTreeWithFewDescriptors) {
  // 300 levels with two subdirectories each, so 1200 entries in all, and far more pending
  // directories than the 96-descriptor limit below.
  constexpr int kDepth = 300;
  std::set<std::string> want;
  std::string dir;
  for (int i = 0; i < kDepth; ++i) {
    fs::create_directories(root_ + dir + "/a");
    Write(dir + "/b/f.tpl", "f");
    Write(dir + "/c.tpl", "");
    want.insert("D " + dir + "/a 0");
    want.insert("D " + dir + "/b 0");
    want.insert("F " + dir + "/b/f.tpl 1");
    want.insert("F " + dir + "/c.tpl 0");
    dir += "/a";
  }
  auto ws = ws_;
  // The lowered limit applies only in the child process, so the test runner keeps its own. The
  // entries come back one per line through the pipe.
  std::string got = Unprivileged([ws] {
    rlimit lim{96, 96};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
    auto l = ws->List("/", true);
    if (!l) return l.error().message;
    std::string out;
    for (const Entry& e : l->entries)
      out += std::string(e.dir ? "D " : "F ") + std::string(e.path) + " " + std::to_string(e.size) +
             "\n";
    return out;
  });
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << got.substr(0, 200);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
  // Directories first, then by path bytes.
  std::vector<std::string> sorted(want.begin(), want.end());
  // std::set orders strings by bytes, and "D " sorts before "F ". That makes the set's order
  // exactly directories first, then path bytes, so the listing must match it line for line.
  EXPECT_EQ(lines, sorted);
}

}  // namespace
}  // namespace korvi::workspace::testing
