// File content: read, atomic write, exact edit, their refusals and their
// behaviour under concurrency.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>
#include <thread>

#include "workspace_fixture.h"

namespace korvi::workspace::testing {
namespace {

using korvi::testing::kPosix;
using korvi::testing::Native;
using korvi::testing::SystemError;

// The refusal text for an extension outside the whitelist is "扩展名不在允许范围内：", then the extension as
// sent with its dot, then this list. A name with no extension adds nothing before the list
// ("/Makefile"), and a trailing dot adds just "." ("/a.").
constexpr const char* kAllowed =
    "（允许：tpl, html, htm, css, js, mjs, json, txt, md, xml, svg, png, jpg, jpeg, gif, webp, "
    "ico, "
    "bmp, woff, woff2, ttf, eot）";

// Helpers turn each outcome into one comparable string, so the case tables below can hold the
// expected result or error message in a single field.
class WorkspaceFiles : public WorkspaceTest {
 protected:
#if !defined(_WIN32)
  // Uses lstat so a symbolic link's own mode is read, not its target's. The mask keeps the
  // permission bits plus setuid, setgid and sticky. If lstat fails, the zeroed struct makes this
  // return 0.
  mode_t Mode(const std::string& rel) const { struct stat st { };
    ::lstat((root_ + rel).c_str(), &st);
    return st.st_mode & 07777;
  }
#endif
  // Gives "ok" for any success, whether the write created or replaced the file, and otherwise the
  // error message.
  std::string Error(const Result<bool>& r) const { return r ? "ok" : r.error().message; }
};

#if !defined(_WIN32)
// Restores the umask on scope exit.
struct ScopedUmask {
  // umask returns the previous mask, which is kept so the destructor can put it back. Without
  // that, the 077 mask would stay in force for later tests in the same process.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};
#endif

// WriteBytes yields true when it created the file and false when it replaced one. Missing parent
// directories are made on the way.
TEST_F(WorkspaceFiles, WriteCreatesParentsThenReplacesWholeContent) {
  auto created = ws_->WriteBytes("partials/new/a.tpl", "中");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(Slurp("/partials/new/a.tpl"), "中");
  EXPECT_TRUE(fs::is_directory(root_ + "/partials/new"));

  // A leading slash and backslash separators name the same file as "partials/new/a.tpl". The false
  // result shows it was found and replaced.
  auto again = ws_->WriteBytes("/partials\\new\\a.tpl", "x");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Slurp("/partials/new/a.tpl"), "x");

  // Empty content still creates a file and counts as a creation.
  auto empty = ws_->WriteBytes("/empty.txt", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  EXPECT_TRUE(Exists("/empty.txt"));
  EXPECT_EQ(Slurp("/empty.txt"), "");

  // The length 5 is given explicitly because the literal starts with NUL. The NUL, 0xff, CR and
  // lone 0x80 bytes come back unchanged. An upper-case ".HTML" passes the whitelist.
  const std::string binary("\0\xff\n\r\x80", 5);
  ASSERT_TRUE(ws_->WriteBytes("/INDEX.HTML", binary));
  auto read = ws_->Read("/INDEX.HTML");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, binary);
  EXPECT_EQ(read->size, 5);
}

TEST_F(WorkspaceFiles, WriteRefusalsLeaveDiskUntouched) {
  fs::create_directories(root_ + "/css");
  fs::create_directories(root_ + "/dir.css");
  // The last argument is the byte limit, here 10. The {} list still accepts .tpl, as the
  // "/ten.tpl" write below shows.
  auto small = Workspace::New(root_, {}, 10);
  ASSERT_TRUE(small);
  const struct {
    std::shared_ptr<const Workspace> ws;
    std::string path;
    std::string data;
    std::string want;
  } cases[] = {
      {ws_, "/Makefile", "x", std::string("扩展名不在允许范围内：") + kAllowed},
      {ws_, "/new/notes", "x", std::string("扩展名不在允许范围内：") + kAllowed},
      {ws_, "/new.css/readme", "x", std::string("扩展名不在允许范围内：") + kAllowed},
      {ws_, "/a.", "x", std::string("扩展名不在允许范围内：.") + kAllowed},
      {ws_, "/new/run.EXE", "x", std::string("扩展名不在允许范围内：.EXE") + kAllowed},
      {ws_, "/", "x", "未指定文件路径"},
      {ws_, "..", "x", "未指定文件路径"},
      {ws_, "", "", "未指定文件路径"},
      // The whitelist is checked first: a directory is only reported as such
      // when its name passes.
      {ws_, "/css", "x", std::string("扩展名不在允许范围内：") + kAllowed},
      {ws_, "/dir.css", "x", "目标是一个目录"},
      {ws_, "dir.css/", "x", "目标是一个目录"},
      {*small, "/new/big.tpl", "12345678901", "内容超过上限 10 字节"},
      {*small, "/new/x.exe", "12345678901", std::string("扩展名不在允许范围内：.exe") + kAllowed},
  };
  // Every refusal is compared as a full message. A case that wrote by mistake would show "ok"
  // instead.
  for (const auto& c : cases) EXPECT_EQ(Error(c.ws->WriteBytes(c.path, c.data)), c.want) << c.path;
  // No refusal left a file, temporary or parent directory behind. "/new/notes" would otherwise
  // have made "/new", so only the two pre-made directories remain.
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"css", "dir.css"}));
  EXPECT_TRUE(fs::is_empty(root_ + "/dir.css"));

  // Ten bytes at a limit of 10 is accepted, so the limit is inclusive.
  EXPECT_EQ(Error((*small)->WriteBytes("/ten.tpl", "1234567890")), "ok");
  // A whitelist of one blank entry allows nothing, and the message then lists nothing between the
  // brackets.
  auto narrow = Workspace::New(root_, {" "}, 0);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(Error((*narrow)->WriteBytes("/a.tpl", "x")), "扩展名不在允许范围内：.tpl（允许：）");
}

// 16777216 is 16 × 1024 × 1024. One byte more is refused, and the file from the first write keeps
// its size.
TEST_F(WorkspaceFiles, UploadLimitIsSixteenMebibytes) {
  std::string data(16777216, 'x');
  EXPECT_EQ(Error(ws_->WriteBytes("/big.png", data)), "ok");
  EXPECT_EQ(fs::file_size(root_ + "/big.png"), 16777216u);
  data.push_back('y');
  EXPECT_EQ(Error(ws_->WriteBytes("/big.png", data)), "内容超过上限 16777216 字节");
  EXPECT_EQ(fs::file_size(root_ + "/big.png"), 16777216u);
}

// The upload limit bounds what a write stores, never what is read: with
// the limit at 10, a 20-byte file reads whole, and an edit of it is checked
// by the size of the text it leaves.
TEST_F(WorkspaceFiles, UploadLimitBoundsWhatIsWrittenNotWhatIsRead) {
  auto small = Workspace::New(root_, {}, 10);
  ASSERT_TRUE(small);
  const struct {
    std::string oldS, newS;
    std::string want;  // replacements or error
    std::string after;
  } cases[] = {
      {"0123456789", "X", "内容超过上限 10 字节", "0123456789abcdefghij"},  // 11 bytes
      {"0123456789abcd", "--", "1", "--efghij"},                            // 8 bytes
      {"ij", "ijk", "1", "--efghijk"},                                      // 9 bytes
      {"k", "kl", "1", "--efghijkl"},                                       // 10 bytes
      {"l", "lm", "内容超过上限 10 字节", "--efghijkl"},
  };
  Write("/twenty.tpl", "0123456789abcdefghij");
  // Reading a 20-byte file through a workspace limited to 10 bytes succeeds whole.
  auto read = (*small)->Read("/twenty.tpl");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, "0123456789abcdefghij");
  EXPECT_EQ(read->size, 20);
  // The cases run in order on the same file, each starting from the previous "after". For example,
  // the second replaces 14 of 20 bytes with 2, giving 8. The last would grow 10 bytes to 11 and is
  // refused, leaving the file as it was.
  for (const auto& c : cases) {
    auto n = (*small)->Edit("/twenty.tpl", c.oldS, c.newS, false);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message, c.want) << c.oldS;
    EXPECT_EQ(Slurp("/twenty.tpl"), c.after) << c.oldS;
  }
}

TEST_F(WorkspaceFiles, ReadRefusesMissingAndDirectories) {
  Write("/tool.exe", "MZ");
  Write("/css/a.css", "a");
  // Read applies no extension whitelist: an .exe reads even though writing or editing it is
  // refused.
  auto exe = ws_->Read("tool.exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->content, "MZ");
  const std::pair<std::string, std::string> cases[] = {
      {"/missing.tpl", "目标不存在"},
      {"/", "目标是一个目录"},
      {"..", "目标是一个目录"},
      {"css", "目标是一个目录"},
  };
  // ".." is clamped to the root, so it reports a directory rather than escaping.
  for (const auto& [path, want] : cases) {
    auto r = ws_->Read(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, want);
  }
  // A file in a directory's place: Windows reports a missing path.
  auto below = ws_->Read("/css/a.css/x");
  ASSERT_FALSE(below);
  // On POSIX the system error passes through as "stat <path>: <reason>", with the path as it lands
  // on disk.
  if (kPosix) {
    EXPECT_EQ(below.error().message, "stat " + root_ + "/css/a.css/x: Not a directory");
  } else {
    EXPECT_EQ(below.error().message, "目标不存在");
  }
}

TEST_F(WorkspaceFiles, EditReplacesExactTextAndQuotesPathAsSent) {
  Write("/css/a.css", "aaa");
  Write("/two.tpl", "x-x");
  Write("/tool.exe", "MZ");
  auto small = Workspace::New(root_, {}, 4);
  ASSERT_TRUE(small);
  // The cases run in order on shared files. Errors quote the path exactly as sent, backslashes and
  // missing slash included.
  const struct {
    std::shared_ptr<const Workspace> ws;
    std::string path, oldS, newS;
    bool all;
    std::string want;  // replacements or error
    std::string after;
  } cases[] = {
      {ws_, "css\\a.css", "aa", "X", false, "1", "Xa"},  // non-overlapping
      {ws_, "/two.tpl", "x", "y", false,
       "oldString 在 /two.tpl 中出现 2 次；如需全部替换请设置 replaceAll=true", "x-x"},
      {ws_, "two.tpl", "x", "yy", true, "2", "yy-yy"},
      {ws_, "two.tpl", "-", "", true, "1", "yyyy"},
      {ws_, "two.tpl", "yy", "$1\\", false,
       "oldString 在 two.tpl 中出现 2 次；如需全部替换请设置 replaceAll=true", "yyyy"},
      {ws_, "css\\a.css", "zz", "X", false, "未在 css\\a.css 中找到 oldString", "Xa"},
      {ws_, "css\\a.css", "Xa", "Xa", false, "1", "Xa"},
      {ws_, "/missing.tpl", "", "X", false, "oldString 不能为空", ""},
      {ws_, "/missing.tpl", "a", "X", false, "目标不存在", ""},
      {ws_, "/", "a", "X", false, "目标是一个目录", ""},
      {ws_, "/tool.exe", "MZ", "PE", false, std::string("扩展名不在允许范围内：.exe") + kAllowed,
       ""},
      {*small, "/css/a.css", "X", "XXXX", false, "内容超过上限 4 字节", "Xa"},
  };
  // An empty "after" means the content is not checked. NormalizeRel turns the sent path, which may
  // contain backslashes, into one that Slurp can open.
  for (const auto& c : cases) {
    auto n = c.ws->Edit(c.path, c.oldS, c.newS, c.all);
    // Occurrences are counted without overlap. "aa" in "aaa" replaces once, giving "Xa", and "yy"
    // in "yyyy" counts 2, not 3. The empty oldString is refused even before the missing file is
    // noticed. With the limit at 4, "Xa" would become "XXXXa", 5 bytes, and is refused.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message, c.want) << c.path << " " << c.oldS;
    if (!c.after.empty()) {
      EXPECT_EQ(Slurp(NormalizeRel(c.path)), c.after) << c.path;
    }
  }
  EXPECT_EQ(Slurp("/tool.exe"), "MZ");
  EXPECT_FALSE(Exists("/missing.tpl"));
}

TEST_F(WorkspaceFiles, EditOfLargeFileMatchesInMemoryReplacement) {
  // Pieces smaller and larger than any write buffer, many matches.
  std::string content;
  // The content is 50000 × "abc-" (200000 bytes), then 200000 'z', "-", 70000 'y', "-": 470002
  // bytes in all. The first case alone makes 50002 replacements.
  for (int i = 0; i < 50000; ++i) content += "abc-";
  content += std::string(200000, 'z') + "-" + std::string(70000, 'y') + "-";
  Write("/big.txt", content);
  const std::pair<std::string, std::string> cases[] = {
      {"-", "--"}, {"--", ""}, {std::string(200000, 'z'), std::string(70000, 'Z')}, {"ab", "a"}};
  for (const auto& [from, to] : cases) {
    std::string want;
    std::size_t n = 0, at = 0;
    // The reference scans left to right, resumes after each match so matches never overlap, and
    // counts them in n.
    for (std::size_t pos; (pos = content.find(from, at)) != std::string::npos;
         at = pos + from.size(), ++n)
      want.append(content, at, pos - at).append(to);
    want.append(content, at);
    auto got = ws_->Edit("/big.txt", from, to, true);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, static_cast<std::int64_t>(n));
    ASSERT_EQ(Slurp("/big.txt"), want) << from;
    // Each case edits the previous case's result, so the reference has to advance with it.
    content = want;
  }
}

TEST_F(WorkspaceFiles, WriteKeepsModeOfExistingFileAndGivesNewFile0644) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows files have no permission bits";
#else
  // Under umask 077, a file created with default permissions would get 0600, so an expected 0644
  // cannot come from the umask.
  ScopedUmask mask(077);
  Write("/private.tpl", "old");
  Write("/script.js", "old");
  ::chmod((root_ + "/private.tpl").c_str(), 0600);
  ::chmod((root_ + "/script.js").c_str(), 0751);
  ASSERT_TRUE(ws_->WriteBytes("/private.tpl", "new"));
  ASSERT_TRUE(ws_->Edit("/script.js", "old", "new", false));
  ASSERT_TRUE(ws_->WriteBytes("/fresh.tpl", "new"));
  // Both a whole write and an edit keep the existing file's mode, even 0751 with its execute bits.
  EXPECT_EQ(Mode("/private.tpl"), 0600u);
  EXPECT_EQ(Mode("/script.js"), 0751u);
  EXPECT_EQ(Mode("/fresh.tpl"), 0644u);
  EXPECT_EQ(Slurp("/script.js"), "new");
#endif
}

TEST_F(WorkspaceFiles, WriteThroughLinkReplacesTargetAndKeepsLink) {
  if (!kPosix) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  Write("/real/target.tpl", "old");
  fs::create_symlink("real/target.tpl", root_ + "/link.tpl");
  fs::create_symlink("link.tpl", root_ + "/chain.tpl");
  fs::create_symlink(root_ + "/real/made.tpl", root_ + "/dangling.tpl");

  // The write goes to the link's target, and the link stays a link. false means the target already
  // existed.
  auto r = ws_->WriteBytes("/link.tpl", "via link");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_symlink(root_ + "/link.tpl"));
  EXPECT_EQ(Slurp("/real/target.tpl"), "via link");

  // An edit through a chain of two relative links also reaches the final target.
  ASSERT_TRUE(ws_->Edit("/chain.tpl", "link", "chain", false));
  EXPECT_TRUE(fs::is_symlink(root_ + "/chain.tpl"));
  EXPECT_EQ(Slurp("/real/target.tpl"), "via chain");

  // Through a dangling absolute link, the write creates the missing target and reports a creation.
  auto made = ws_->WriteBytes("/dangling.tpl", "made");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(*made);
  EXPECT_TRUE(fs::is_symlink(root_ + "/dangling.tpl"));
  EXPECT_EQ(Slurp("/real/made.tpl"), "made");
  // No temporary or replacement files are left in either directory.
  EXPECT_EQ(Names("/"),
            (std::vector<std::string>{"chain.tpl", "dangling.tpl", "link.tpl", "real"}));
  EXPECT_EQ(Names("/real"), (std::vector<std::string>{"made.tpl", "target.tpl"}));
}

TEST_F(WorkspaceFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  Write("/css/a.css", "old content");
  Write("/index.tpl", "i");
  // A file where a parent directory should be.
  EXPECT_TRUE(SystemError(Error(ws_->WriteBytes("/index.tpl/x.tpl", "x")),
                          "mkdir " + root_ + Native("/index.tpl") + ": ", "Not a directory"));
#if defined(_WIN32)
  GTEST_SKIP() << "file size limits and other users are POSIX";
#else

  // A write cut short by the file size limit.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit low = old;
  // Four bytes is below both the 19-byte write and the 11-byte text the edit would leave.
  low.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto cut = ws_->WriteBytes("/css/a.css", "new content, longer");
  auto edit = ws_->Edit("/css/a.css", "old", "new", false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(Error(cut), "write " + root_ + "/css/a.css: File too large");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "write " + root_ + "/css/a.css: File too large");
  // The failed write and edit left the old content and no temporary file in "/css".
  EXPECT_EQ(Slurp("/css/a.css"), "old content");
  EXPECT_EQ(Names("/css"), (std::vector<std::string>{"a.css"}));

  // A directory the writer may not write into.
  auto ws = ws_;
  std::string got = Unprivileged([ws] {
    auto r = ws->WriteBytes("/css/a.css", "new");
    auto n = ws->WriteBytes("/css/new.css", "new");
    return (r ? "ok" : r.error().message) + "|" + (n ? "ok" : n.error().message);
  });
  // Both writes are refused when opening, one for an existing file and one for a new file.
  EXPECT_EQ(got, "open " + root_ + "/css/a.css: Permission denied|open " + root_ +
                     "/css/new.css: Permission denied");
  EXPECT_EQ(Slurp("/css/a.css"), "old content");
  EXPECT_EQ(Names("/css"), (std::vector<std::string>{"a.css"}));
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"css", "index.tpl"}));
#endif
}

TEST_F(WorkspaceFiles, ReadOnlyFileIsNotReplaced) {
  // Files owned by the user who writes, in a directory that user may write:
  // only the file's own mode stands in the way.
#if defined(_WIN32)
  GTEST_SKIP() << "permission bits, owners and other users are POSIX";
#else
  Write("/ro.tpl", "old");
  Write("/rw.tpl", "old");
  Write("/src.tpl", "src");
  fs::create_symlink("ro.tpl", root_ + "/ro-link.tpl");
  ::chmod(root_.c_str(), 0777);
  ::chmod((root_ + "/ro.tpl").c_str(), 0444);
  // When running as root, the files and the link itself (lchown) are given to kNobody, so the
  // unprivileged writer owns them as the test's comment requires.
  if (::geteuid() == 0) {
    for (const char* f : {"/ro.tpl", "/rw.tpl", "/src.tpl", "/ro-link.tpl"})
      ASSERT_EQ(::lchown((root_ + f).c_str(), kNobody, kNobody), 0);
  }
  auto ws = ws_;
  const std::string got = Unprivileged([ws] {
    std::string out;
    // Each operation's outcome is appended as one line, so a single comparison checks all five in
    // order.
    auto put = [&out](const auto& r) { out += (r ? std::string("ok") : r.error().message) + "\n"; };
    put(ws->WriteBytes("/ro.tpl", "new"));
    put(ws->Edit("/ro.tpl", "old", "new", false));
    put(ws->WriteBytes("/ro-link.tpl", "new"));
    put(ws->Move("/src.tpl", "/ro.tpl"));
    put(ws->WriteBytes("/rw.tpl", "new"));
    return out;
  });
  // The helper returns "child failed" when it could not switch users, and the test is then skipped
  // rather than failed.
  if (got == "child failed") GTEST_SKIP() << "cannot switch to an unprivileged user (uid 65534)";
  const std::string denied = ": Permission denied\n";
  EXPECT_EQ(got, "open " + root_ + "/ro.tpl" + denied + "open " + root_ + "/ro.tpl" + denied +
                     "open " + root_ + "/ro-link.tpl" + denied + "rename " + root_ + "/src.tpl " +
                     root_ + "/ro.tpl" + denied + "ok\n");
  EXPECT_EQ(Slurp("/ro.tpl"), "old");
  // The refused operations left the mode at 0444 as well as the content.
  EXPECT_EQ(Mode("/ro.tpl"), 0444u);
  EXPECT_EQ(Slurp("/src.tpl"), "src");
  EXPECT_EQ(Slurp("/rw.tpl"), "new");
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"ro-link.tpl", "ro.tpl", "rw.tpl", "src.tpl"}));
  // Root may write the file, in place as through the replacement.
  if (::geteuid() == 0) {
    EXPECT_EQ(Error(ws_->WriteBytes("/ro.tpl", "root")), "ok");
    EXPECT_EQ(Slurp("/ro.tpl"), "root");
  }
#endif
}

TEST_F(WorkspaceFiles, HostilePathsAreConfinedOrRefused) {
  // 300 characters is longer than a file name may be, so the system refuses it at open or at
  // mkdir.
  const std::string longName(300, 'n');
  const struct {
    std::string path;
    std::string want;   // "ok" or the error
    std::string lands;  // where the file lands, for "ok"
  } cases[] = {
      {"../../outside.tpl", "ok", "/outside.tpl"},
      {"..\\..\\x.txt", "ok", "/x.txt"},
      {"/../etc/hosts.txt", "ok", "/etc/hosts.txt"},
      {"C:\\x.tpl",
       kPosix ? "ok" : "路径越界或不被允许：名称 \"C:\" 含有冒号（Windows 的数据流或盘符）",
       kPosix ? "/C:/x.tpl" : ""},
      {std::string("a.exe\0.tpl", 10), "路径越界或不被允许", ""},
      {std::string("d\0ir/a.tpl", 10), "路径越界或不被允许", ""},
      {"/" + longName + ".tpl", "open " + root_ + Native("/" + longName) + ".tpl: ", ""},
      {"/" + longName + "/a.tpl", "mkdir " + root_ + Native("/" + longName) + ": ", ""},
  };
  // A ".." part is clamped at the root instead of escaping. "C:" is an ordinary directory name on
  // POSIX but refused on Windows. A name containing a NUL is refused.
  for (const auto& c : cases) {
    const std::string got = Error(ws_->WriteBytes(c.path, "hostile"));
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(SystemError(got, c.want, "File name too long"));
    } else {
      EXPECT_EQ(got, c.want) << c.path;
    }
    if (!c.lands.empty()) {
      EXPECT_EQ(Slurp(c.lands), "hostile");
    }
    // Read succeeds exactly for the paths the write accepted.
    auto read = ws_->Read(c.path);
    EXPECT_EQ(read.has_value(), c.want == "ok") << c.path;
  }
  if (kPosix) {
    EXPECT_EQ(Names("/"), (std::vector<std::string>{"C:", "etc", "outside.tpl", "x.txt"}));
  } else {
    EXPECT_EQ(Names("/"), (std::vector<std::string>{"etc", "outside.tpl", "x.txt"}));
  }
}

TEST_F(WorkspaceFiles, ConcurrentEditsAllTakeEffect) {
  Write("/log.tpl", "END\n");
  // A second Workspace on the same directory shares the locks.
  auto other = Workspace::New(root_, {}, 0);
  ASSERT_TRUE(other);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads use the second Workspace, and every third thread sends the path without a
      // slash. The edits therefore have to serialize across both objects and both spellings.
      const Workspace& ws = i % 2 ? **other : *ws_;
      const std::string path = i % 3 ? "/log.tpl" : "log.tpl";
      // Every thread inserts its line before the single "END\n", so each edit must see the
      // previous one's result.
      auto n = ws.Edit(path, "END\n", "line " + std::to_string(i) + "\nEND\n", false);
      if (!n || *n != 1) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string content = Slurp("/log.tpl");
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(content.find("line " + std::to_string(i) + "\n"), std::string::npos) << i;
  // Fifty inserted lines plus "END" make 51 newlines. A lost edit would leave fewer.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 51);
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"log.tpl"}));
}

TEST_F(WorkspaceFiles, ReaderSeesOldOrNewContentNeverAMix) {
  if (!kPosix)
    GTEST_SKIP() << "Windows replaces a file only while no one has it open: a reader in a loop "
                    "starves the writer, whose retries end in the system's access-denied error";
  // The two sizes differ by 7 bytes, so a torn or truncated read cannot equal either version.
  const std::string a(1 << 20, 'a'), b((1 << 20) + 7, 'b');
  ASSERT_TRUE(ws_->WriteBytes("/page.tpl", a));
  std::atomic<bool> stop{false};
  std::string failed;  // the writer's error, if any
  std::thread writer([&] {
    // The writer stops at its first error, and stop is raised only after its loop ends so the
    // reader keeps reading until then.
    for (int i = 0; i < 60 && failed.empty(); ++i) {
      auto w = ws_->WriteBytes("/page.tpl", i % 2 ? a : b);
      if (!w) failed = w.error().message;
    }
    stop = true;
  });
  int reads = 0, mixed = 0;
  while (!stop) {
    auto r = ws_->Read("/page.tpl");
    ASSERT_TRUE(r) << r.error().message;
    ++reads;
    // A read matching neither whole version counts as mixed.
    if (r->content != a && r->content != b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(failed, "");
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"page.tpl"}));
}

}  // namespace
}  // namespace korvi::workspace::testing
