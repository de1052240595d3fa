// Tree editing: create, delete and move, their refusals, links, trees
// deeper than the platform's path limit, and tree changes racing a listing.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "workspace_fixture.h"

namespace korvi::workspace::testing {
namespace {

using korvi::testing::kPosix;
using korvi::testing::Native;
using korvi::testing::SystemError;

class WorkspaceTree : public WorkspaceTest {
 protected:
  // Folds a result into one string, "ok" or the error text, so success and failure cases share one
  // table.
  static std::string Error(const Result<void>& r) { return r ? "ok" : r.error().message; }
};

TEST_F(WorkspaceTree, MkdirCreatesLevelsAndRefusesFilesAndRoot) {
  Write("/index.tpl", "i");
  // Existing directories are accepted and the whitelist does not apply. "/", "" and ".." all name
  // the root. The 4-byte string keeps an embedded NUL that a literal alone would cut.
  // "../../rootsibling/new" is clamped to "/rootsibling/new".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c", "ok"},
      {"a\\b\\c", "ok"},      // again: an existing directory is fine
      {"/assets.old", "ok"},  // directories ignore the whitelist
      {"/index.tpl", "同名文件已存在"},
      {"/", "目录名不能为空"},
      {"", "目录名不能为空"},
      {"..", "目录名不能为空"},
      {std::string("/x\0y", 4), "路径越界或不被允许"},
      {"../../rootsibling/new", "ok"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Error(ws_->Mkdir(path)), want) << path;
  // A file in the middle of the path makes the system's mkdir fail at that file's level.
  EXPECT_TRUE(SystemError(Error(ws_->Mkdir("/index.tpl/sub")),
                          "mkdir " + root_ + Native("/index.tpl") + ": ", "Not a directory"));
  // A 300-byte single name exceeds the usual 255-byte limit on one path element, so the system
  // refuses it.
  EXPECT_TRUE(SystemError(Error(ws_->Mkdir("/" + std::string(300, 'd'))),
                          "mkdir " + root_ + Native("/" + std::string(300, 'd')) + ": ",
                          "File name too long"));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ + "/rootsibling/new"));
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"a", "assets.old", "index.tpl", "rootsibling"}));
}

TEST_F(WorkspaceTree, DeleteNeedsRecursiveForAnyContent) {
  Write("/only-hidden/.keep", "");
  Write("/full/a/b.tpl", "b");
  Write("/file.tpl", "f");
  Write("/file2.tpl", "f");
  fs::create_directories(root_ + "/empty");
  // A directory holding only a dot-file still counts as non-empty, and "full\" is cleaned before
  // it is echoed. An empty directory or a file goes without recursive, and the second delete of
  // "/file.tpl" finds nothing.
  const struct {
    std::string path;
    bool recursive;
    std::string want;
  } cases[] = {
      {"/only-hidden", false, "目录 /only-hidden 非空；如需连同内容删除请设置 recursive=true"},
      {"full\\", false, "目录 /full 非空；如需连同内容删除请设置 recursive=true"},
      {"/only-hidden", true, "ok"},
      {"/full", true, "ok"},
      {"/empty", false, "ok"},
      {"/file.tpl", false, "ok"},
      {"/file2.tpl", true, "ok"},
      {"/", true, "不能删除根目录"},
      {"..", true, "不能删除根目录"},
      {"", false, "不能删除根目录"},
      {"/missing", true, "目标不存在"},
      {"/file.tpl", false, "目标不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(ws_->Delete(c.path, c.recursive)), c.want) << c.path;
  EXPECT_TRUE(Names("/").empty());
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(WorkspaceTree, DeleteRemovesLinksNotWhatTheyName) {
  if (!kPosix) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  Write("/real/a.tpl", "a");
  fs::create_directory_symlink(parent_ + "/rootsibling", root_ + "/out");
  fs::create_directory_symlink("real", root_ + "/in");
  fs::create_symlink("real/a.tpl", root_ + "/file-link.tpl");
  // The link to a directory with content needs recursive, like the directory.
  EXPECT_EQ(Error(ws_->Delete("/out", false)),
            "目录 /out 非空；如需连同内容删除请设置 recursive=true");
  // Only the link goes; the directory it names outside the root is left.
  EXPECT_EQ(Error(ws_->Delete("/out", true)), "ok");
  EXPECT_EQ(Error(ws_->Delete("/in", true)), "ok");
  EXPECT_EQ(Error(ws_->Delete("/file-link.tpl", false)), "ok");
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"real"}));
  EXPECT_EQ(Slurp("/real/a.tpl"), "a");
  // A link inside a tree that is removed goes, its target stays.
  fs::create_directory_symlink(parent_ + "/rootsibling", root_ + "/real/out");
  EXPECT_EQ(Error(ws_->Delete("/real", true)), "ok");
  EXPECT_TRUE(Names("/").empty());
}

#if defined(_WIN32)
TEST_F(WorkspaceTree, DeepTreesPermissionsAndMemoryLimits) {
  GTEST_SKIP() << "trees beyond the path limit are made relative to directory descriptors; "
                  "permission bits, other users and address-space limits are POSIX";
}
#else
// Deep trees, removed whatever happens to them in the test.
class WorkspaceTreeDeep : public WorkspaceTree {
 protected:
  // RemoveDeep runs first, so a chain a failing test left behind is gone before the base tear-down
  // runs.
  void TearDown() override {
    RemoveDeep(root_);
    WorkspaceTree::TearDown();
  }
  // The iterator's own descriptor is counted on every call, so two counts match when nothing else
  // changed.
  static int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
};

TEST_F(WorkspaceTreeDeep, TreeBeyondThePathLimitIsRemovedWithOneDescriptor) {
  fs::create_directories(root_ + "/deep");
  Write("/deep/top.tpl", "t");
  Write("/deep/side/s.tpl", "s");
  MakeChain(root_ + "/deep", "d", 5000);  // 10 KB of path at the bottom
  Write("/keep.tpl", "k");
  const int fds = OpenDescriptors();
  EXPECT_EQ(Error(ws_->Delete("/deep", true)), "ok");
  // An equal count shows Delete closed every descriptor it opened while walking the 5000 levels.
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"keep.tpl"}));
}

TEST_F(WorkspaceTreeDeep, FailureInsideADeepTreeIsReportedAndTheRestRemoved) {
  // Builds /d/d/d. The directories on the way get 0777 so the unprivileged child may remove in
  // them. "locked" gets 0555, with no write bit, so a.tpl inside it cannot be unlinked.
  MakeChain(root_, "d", 3);
  Write("/d/d/locked/a.tpl", "a");
  Write("/d/d/open/b.tpl", "b");
  ::chmod(root_.c_str(), 0777);
  for (const char* d : {"/d", "/d/d", "/d/d/d", "/d/d/open"}) ::chmod((root_ + d).c_str(), 0777);
  ::chmod((root_ + "/d/d/locked").c_str(), 0555);
  // Copied to a local so the lambda can capture the shared pointer by value.
  auto ws = ws_;
  const std::string got = Unprivileged([ws] {
    auto r = ws->Delete("/d", true);
    return r ? std::string("ok") : r.error().message;
  });
  ASSERT_NE(got, "child failed");
  // The failure is still reported, naming the file that stayed.
  EXPECT_EQ(got, "remove " + root_ + "/d/d/locked/a.tpl: Permission denied");
  // Everything but the locked directory's way down is gone.
  EXPECT_FALSE(Exists("/d/d/d"));
  EXPECT_FALSE(Exists("/d/d/open"));
  EXPECT_EQ(Slurp("/d/d/locked/a.tpl"), "a");
  ::chmod((root_ + "/d/d/locked").c_str(), 0755);
}

// The size of this process's address space in bytes.
std::size_t AddressSpace() {
  // The first field of statm is the total size in pages; times the page size it gives bytes, or 0
  // if unreadable.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(WorkspaceTreeDeep, DeepTreeOfLongNamesIsRemovedInLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
  // 2,000 levels of 255-byte names: half a megabyte of path at the bottom,
  // 512 MB if every level kept its own path.
  const std::string name(255, 'n');
  fs::create_directories(root_ + "/deep");
  MakeChain(root_ + "/deep", name, 2000);
  auto ws = ws_;
  const std::string got = InChild([ws] {
    rlimit files{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &files);  // as many as root may have: memory is what counts
    rlimit space{};
    // The ceiling is current use plus 64u << 20 = 67,108,864 bytes. Keeping each level's full
    // path, about 512 MB in all, would exceed it.
    space.rlim_cur = space.rlim_max = AddressSpace() + (64u << 20);
    if (::setrlimit(RLIMIT_AS, &space) != 0) return std::string("setrlimit failed");
    auto r = ws->Delete("/deep", true);
    // Cut to 200 bytes, since a message naming a path at the bottom could be half a megabyte long.
    return r ? std::string("ok") : r.error().message.substr(0, 200);
  });
  EXPECT_EQ(got, "ok");
  EXPECT_TRUE(Names("/").empty());
}
#endif

TEST_F(WorkspaceTree, MoveChecksTargetNameAndCreatesParents) {
  Write("/a.tpl", "a");
  Write("/old/a.css", "css");
  Write("/keep.tpl", "keep");
  Write("/over.tpl", "over");
  Write("/dir/x.tpl", "x");
  fs::create_directories(root_ + "/emptydir");
  const struct {
    // A target's extension is checked as written, ".EXE" keeping its case, even when a directory
    // is moved. A target with none, like "/b", passes. Missing parents are created and an existing
    // file target is replaced. "../../x.txt" is clamped to the absent "/x.txt".
    std::string from, to, want;
  } cases[] = {
      {"/a.tpl", "/b", "ok"},
      {"/b", "/x.exe", "扩展名不在允许范围内：.exe"},
      {"/dir", "/build.2", "扩展名不在允许范围内：.2"},
      {"/b", "/x.EXE", "扩展名不在允许范围内：.EXE"},
      {"/old/a.css", "new\\deep\\a.css", "ok"},
      {"/missing.tpl", "/n1/n2/x.css", "目标不存在"},
      {"/keep.tpl", "/over.tpl", "ok"},
      {"/over.tpl", "", "路径不能为空"},
      {"/", "/x", "路径不能为空"},
      {"..", "/x", "路径不能为空"},
      {"../../x.txt", "../y.txt", "目标不存在"},
      {"/over.tpl", "../../../moved.tpl", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(ws_->Move(c.from, c.to)), c.want) << c.from;
  const std::string dir = root_ + Native("/dir");
  // Moving a directory onto an existing empty one fails with the system's "File exists" instead of
  // replacing it.
  EXPECT_TRUE(SystemError(Error(ws_->Move("/dir", "/emptydir")),
                          "rename " + dir + " " + root_ + Native("/emptydir") + ": ",
                          "File exists"));
  EXPECT_TRUE(SystemError(Error(ws_->Move("/dir", "/dir/sub/inner")),
                          "rename " + dir + " " + root_ + Native("/dir/sub/inner") + ": ",
                          "Invalid argument"));
  EXPECT_EQ(Slurp("/b"), "a");
  EXPECT_EQ(Slurp("/new/deep/a.css"), "css");
  EXPECT_EQ(Slurp("/moved.tpl"), "keep");
  // The move of a missing source stopped before creating any parent.
  EXPECT_FALSE(Exists("/n1"));
  EXPECT_FALSE(Exists("/x.exe"));
  EXPECT_EQ(Names("/"),
            (std::vector<std::string>{"b", "dir", "emptydir", "moved.tpl", "new", "old"}));
  // A name without an extension can be moved to but not written.
  auto write = ws_->WriteBytes("/b", "x");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message.starts_with("扩展名不在允许范围内：（允许："));
  // Reading "/b" still works; only the write was refused.
  EXPECT_TRUE(ws_->Read("/b"));
}

TEST_F(WorkspaceTree, TreeChangesRacingAListingNeverCrash) {
  std::atomic<bool> stop{false};
  std::atomic<int> listed{0};
  // Lists "/" with and without recursion until stop is set, counting each success.
  std::thread lister([&] {
    while (!stop) {
      for (bool recursive : {true, false}) {
        auto l = ws_->List("/", recursive);
        if (l) {
          ++listed;
        } else {
          // Only platform errors of vanished paths are acceptable here
          // (worded by the system on Windows).
          if (kPosix) {
            EXPECT_NE(l.error().message.find("No such file or directory"), std::string::npos)
                << l.error().message;
          }
        }
      }
    }
  });
  // On Windows a directory the listing holds open cannot be moved or
  // removed, nor written into while its removal is pending: there the
  // changes may fail, and what is left is removed once the listing stops.
  int refused = 0;
  // 150 rounds cycle over /t0, /t1 and /t2. Each writes ten files, creating /s, renames the tree
  // with an "m" suffix, then deletes it while the lister walks it.
  for (int i = 0; i < 150; ++i) {
    std::string d = "/t" + std::to_string(i % 3);
    for (int f = 0; f < 10; ++f) {
      auto wrote = ws_->WriteBytes(d + "/s/f" + std::to_string(f) + ".tpl", "x");
      if (!kPosix && !wrote) ++refused;
      if (kPosix) {
        ASSERT_TRUE(wrote) << wrote.error().message;
      }
    }
    auto moved = ws_->Move(d, d + "m");
    if (kPosix) {
      ASSERT_TRUE(moved) << moved.error().message;
    }
    // Deletes whichever name the tree now has: the new one if the move succeeded, else the old
    // one.
    auto gone = ws_->Delete(moved ? d + "m" : d, true);
    if (kPosix) {
      ASSERT_TRUE(gone) << gone.error().message;
    }
    if (!kPosix && (!moved || !gone)) ++refused;
  }
  stop = true;
  lister.join();
  if (!kPosix) {
    for (const std::string& left : Names("/")) {
      auto gone = ws_->Delete("/" + left, true);
      EXPECT_TRUE(gone) << gone.error().message;
    }
    std::cout << refused << " changes refused while the listing ran\n";
  }
  // At least one listing must succeed, so the lister really ran alongside the changes.
  EXPECT_GT(listed.load(), 0);
  EXPECT_TRUE(Names("/").empty());
}

TEST_F(WorkspaceTree, HostilePathsNeverLeaveTheRoot) {
  Write("/inside.tpl", "in");
  const std::string hostile[] = {
      "..",
      "../..",
      "../../outside.tpl",
      "..\\..\\x.txt",
      "/../etc/hosts",
      "C:\\x.txt",
      "\\\\?\\C:\\x.txt",
      std::string("..\0/..", 6),
      "/./../../rootsibling/a.tpl",
      std::string(5000, '/') + "../x.txt",
  };
  // Each path is tried as source and as target, and results are discarded; only where files ended
  // up matters.
  for (const std::string& p : hostile) {
    (void)ws_->List(p, true);
    (void)ws_->Read(p);
    (void)ws_->WriteBytes(p, "w");
    (void)ws_->Edit(p, "w", "e", true);
    (void)ws_->Mkdir(p + "/d");
    (void)ws_->Move("/inside.tpl", p);
    (void)ws_->Move(p, "/back.tpl");
    (void)ws_->Delete(p, true);
  }
  // Whatever landed did so below the root; the neighbours are checked on
  // tear-down.
  SUCCEED();
}

}  // namespace
}  // namespace korvi::workspace::testing
