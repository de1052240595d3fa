// Workspace construction, path rules and base64 decoding.
#include <gtest/gtest.h>

#include <cstdlib>

#include "workspace_fixture.h"

namespace korvi::workspace::testing {
namespace {

using korvi::testing::Native;

// Runs the body with the working directory set to `dir`.
class ScopedCwd {
 public:
  // Saves the current directory before switching, so the destructor can put it back even when a
  // failed ASSERT leaves the block early.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(WorkspaceNew, EmptyDirUsesTemplatesBelowWorkingDirectory) {
  std::string tmp = MakeTempDir();
  {
    ScopedCwd cwd(tmp);
#if !defined(_WIN32)
    ::unsetenv("PWD");
#endif
    // PWD was cleared above, so it cannot disagree with the directory just set. An empty directory
    // gives "templates" below the working directory, and that directory is created.
    auto ws = Workspace::New("", {}, 0);
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ((*ws)->Root(), Native(tmp + "/templates"));
    EXPECT_TRUE(fs::is_directory(tmp + "/templates"));

    auto nested = Workspace::New("a/b/c", {}, 0);
    ASSERT_TRUE(nested) << nested.error().message;
    EXPECT_EQ((*nested)->Root(), Native(tmp + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(tmp + "/a/b/c"));

    // The cleanup is lexical: "x/.." cancels, and doubled slashes, "." and the trailing slash drop
    // out, giving tmp/y/z.
    auto messy = Workspace::New("x/..//y/./z/", {}, 0);
    ASSERT_TRUE(messy) << messy.error().message;
    EXPECT_EQ((*messy)->Root(), Native(tmp + "/y/z"));
  }
  // Runs after the block, once ScopedCwd has restored the working directory, so tmp is no longer
  // current when it is removed.
  fs::remove_all(tmp);
}

TEST(WorkspaceNew, DirectoryBelowAFileFails) {
  std::string tmp = MakeTempDir();
  PutFile(tmp + "/file", "x");
  // tmp/file is a regular file, so nothing can be made below it. The error names the mkdir of
  // tmp/file, and SystemError gets the fixed prefix apart from the system's wording.
  auto ws = Workspace::New(tmp + "/file/sub", {}, 0);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(korvi::testing::SystemError(ws.error().message,
                                          "创建模板目录失败：mkdir " + Native(tmp + "/file") + ": ",
                                          "Not a directory"));
  fs::remove_all(tmp);
}

TEST(WorkspaceNew, ExtensionsAreTrimmedLoweredAndDeduplicated) {
  std::string tmp = MakeTempDir();
  // Trimming covers no-break, ideographic and em spaces as well as ASCII whitespace. Lowering
  // covers Latin, Greek and Cyrillic. Exactly one leading dot goes, so "..tpl" keeps ".tpl", which
  // stays distinct from "tpl". Entries left empty are dropped, and a duplicate goes while the
  // first occurrence keeps its place.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{" .TPL", "tpl", "Css ", "", "."}, {"tpl", "css"}},
      {{"\u00a0.Js\u3000", "\t\n.JS\r", "\u2003js"}, {"js"}},
      {{"..tpl", ".tpl"}, {".tpl", "tpl"}},
      {{"ÉTÉ", "ΑΒΓ", "ДОМ"}, {"été", "αβγ", "дом"}},
      {{" ", "\u3000", "."}, {}},
  };
  for (const auto& c : cases) {
    auto ws = Workspace::New(tmp, c.in, 0);
    ASSERT_TRUE(ws);
    EXPECT_EQ((*ws)->Exts(), c.want) << ::testing::PrintToString(c.in);
  }
  // Only an empty input list gets these defaults; a list whose every entry is dropped, as in the
  // last case above, stays empty.
  auto defaults = Workspace::New(tmp, {}, 0);
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->Exts(),
            (std::vector<std::string>{"tpl", "html", "htm",  "css",   "js",  "mjs",  "json", "txt",
                                      "md",  "xml",  "svg",  "png",   "jpg", "jpeg", "gif",  "webp",
                                      "ico", "bmp",  "woff", "woff2", "ttf", "eot"}));
  fs::remove_all(tmp);
}

TEST(WorkspaceNew, UploadLimitDefaultsWhenNotPositive) {
  std::string tmp = MakeTempDir();
  // Zero and negative limits fall back to 16777216 (2^24); any positive value, even 1, is kept.
  for (auto [in, want] :
       {std::pair<std::int64_t, std::int64_t>{0, 16777216}, {-5, 16777216}, {1, 1}, {99, 99}}) {
    auto ws = Workspace::New(tmp, {}, in);
    ASSERT_TRUE(ws);
    EXPECT_EQ((*ws)->MaxUpload(), want) << in;
  }
  fs::remove_all(tmp);
}

TEST(WorkspaceNormalize, GivesCleanSlashRootedPaths) {
  // Backslashes split like slashes, and ".." at the top stops at "/". The result has one leading
  // slash and no trailing one unless it is "/". "..." and "..a" are ordinary names, and a drive
  // letter or UNC prefix is just a component.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"..", "/"},
      {"../..", "/"},
      {"index.tpl", "/index.tpl"},
      {"a\\b\\..\\c.css", "/a/c.css"},
      {"/css/", "/css"},
      {"css\\a.css", "/css/a.css"},
      {"/a/b/../", "/a"},
      {"//a//b/./c/", "/a/b/c"},
      {"\\\\server\\share", "/server/share"},
      {"C:\\x", "/C:/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/.../b", "/a/.../b"},
      {"..a/b..", "/..a/b.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRel(in), want) << in;
}

class WorkspaceResolve : public WorkspaceTest {};

TEST_F(WorkspaceResolve, DotDotNeverLeavesRoot) {
  // An empty want means the root itself. An absolute path such as "/etc/hosts" is taken as
  // relative to the root.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"../../x.txt", "/x.txt"},
      {"a/../../x", "/x"},
      {"/../../x", "/x"},
      {"..\\..\\x", "/x"},
      {"a\\b/./c//d.tpl", "/a/b/c/d.tpl"},
      {"/etc/hosts", "/etc/hosts"},
      {"C:\\x", "/C:/x"},
      {"C:/Windows/../x", "/C:/x"},
  };
  for (const auto& [in, want] : cases) {
    // Windows refuses a name with a colon (a drive or a data stream).
    if (!korvi::testing::kPosix && in.find(':') != std::string::npos) continue;
    auto got = ws_->Resolve(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, root_ + Native(want)) << in;
  }
}

TEST_F(WorkspaceResolve, RelOfGivesWorkspacePaths) {
  EXPECT_EQ(ws_->RelOf(root_), "/");
  EXPECT_EQ(ws_->RelOf(root_ + "/"), "/");
  EXPECT_EQ(ws_->RelOf(root_ + Native("/b/c/d.tpl")), "/b/c/d.tpl");
  EXPECT_EQ(ws_->RelOf(root_ + Native("/b/./c//d.tpl")), "/b/c/d.tpl");
  // A path not below the root, here a relative one, maps to "/" instead of failing.
  EXPECT_EQ(ws_->RelOf("relative/x"), "/");
}

TEST(WorkspaceResolveRootSlash, PathsJoinBelowSlash) {
  if (!korvi::testing::kPosix) GTEST_SKIP() << "\"/\" names the file system's root only on POSIX";
  auto ws = Workspace::New("/", {}, 0);
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)->Root(), "/");
  // With "/" as root the join must not double the slash: "" resolves to "/" and "../a/b" to
  // "/a/b".
  EXPECT_EQ(*(*ws)->Resolve(""), "/");
  EXPECT_EQ(*(*ws)->Resolve("../a/b"), "/a/b");
  EXPECT_EQ((*ws)->RelOf("/a/b"), "/a/b");
  EXPECT_EQ((*ws)->RelOf("/"), "/");
}

TEST(WorkspaceExt, WhitelistJudgesLastElementOnly) {
  std::string tmp = MakeTempDir();
  auto ws = Workspace::New(tmp, {}, 0);
  ASSERT_TRUE(ws);
  // Only the last element's extension counts, ignoring case, with "\" also splitting elements. So
  // "/a.css\readme" fails, "/a.gz.css" passes on ".css", "/.tpl" passes, and "/name." fails with
  // nothing after its dot.
  const std::pair<std::string, bool> cases[] = {
      {"/a/INDEX.TPL", true},    {"/Makefile", false}, {"/name.", false}, {"/a.css/readme", false},
      {"/a.tar.gz", false},      {"/a.gz.css", true},  {"/.tpl", true},   {"a\\b.CsS", true},
      {"/a.css\\readme", false}, {"", false},          {"/x.exe", false}, {"/x.Woff2", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ((*ws)->ExtAllowed(path), want) << path;
  fs::remove_all(tmp);
}

TEST(WorkspaceExt, ExtOfKeepsDotAndCase) {
  // Takes the text from the last dot of the last element, dot and case kept, so a dot in a
  // directory name, as in "/a.b/c", gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"/run.EXE", ".EXE"}, {"/a/b", ""},      {"/a.", "."},     {"/a.b/c", ""},
      {"/x.tar.GZ", ".GZ"}, {"/.tpl", ".tpl"}, {"a\\b.c", ".c"}, {"/build.2", ".2"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ExtOf(path), want) << path;
}

TEST(WorkspaceBase64, DecodesPaddedThenUnpadded) {
  // Only "\r" and "\n" are skipped, and only the standard alphabet is read. Padding is optional
  // but must be whole and final. A lone character in a group cannot form a byte, and errors give a
  // 0-based offset. Example: "bG9" carries 18 bits, of which 16 give "lo". "9" leaves spare bits
  // 01 where "8" leaves 00; they are ignored, so both inputs decode to "hello".
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // bytes, or the error text
  } cases[] = {
      {"", true, ""},
      {"\r\n", true, ""},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8", true, "hello"},
      {"aGVs\nbG8=", true, "hello"},
      {"a\r\nGVsbG8\n", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"aGVsbA", true, "hell"},
      {"aGVs", true, "hel"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"aGVsbG9=", true, "hello"},  // leftover bits ignored
      {"aGVsbG9", true, "hello"},
      {"AA==\n", true, std::string(1, '\0')},
      {"-_-_", false, "illegal base64 data at input byte 0"},
      {"aGVs-G8=", false, "illegal base64 data at input byte 4"},
      {"aGVs bG8=", false, "illegal base64 data at input byte 4"},
      {" aGVs", false, "illegal base64 data at input byte 0"},
      {"aGVsbG8 ", false, "illegal base64 data at input byte 7"},
      {"aG=sbG8=", false, "illegal base64 data at input byte 2"},
      {"aGVsbA==aGVs", false, "illegal base64 data at input byte 6"},
      {"aGVsbA=", false, "illegal base64 data at input byte 6"},
      {"a", false, "illegal base64 data at input byte 0"},
      {"aGVsb", false, "illegal base64 data at input byte 4"},
      {"aGVsb\n", false, "illegal base64 data at input byte 5"},
      {"aGVs\nb", false, "illegal base64 data at input byte 5"},
      {"=", false, "illegal base64 data at input byte 0"},
      {"aGVsbG8=\xff", false, "illegal base64 data at input byte 7"},
      {"\xe4\xb8\xad", false, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << ::testing::PrintToString(c.in);
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace korvi::workspace::testing
