// The workspace on Windows (run under wine in CI): roots given in Windows
// forms, names Windows would store as something else, case-insensitive
// containment and locking, overwriting, bytes kept as written, a Chinese
// name and paths beyond 260 characters. Elsewhere these cases are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "workspace/workspace.h"

namespace korvi::workspace {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)

// A fresh directory below the temporary folder, removed afterwards.
class WindowsWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random number gives each run a fresh directory name.
    dir_ = fs::temp_directory_path() / ("korvi-win-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during tear-down.
    fs::remove_all(dir_, ec);
  }
  // The directory as text, with "\" or "/" separators.
  std::string Dir(char sep = '\\') const {
    // u8string yields UTF-8 code units, read here as plain chars before both separators are set to
    // sep.
    std::string s = reinterpret_cast<const char*>(dir_.u8string().c_str());
    for (char& c : s)
      if (c == '\\' || c == '/') c = sep;
    return s;
  }
  std::shared_ptr<const Workspace> Make(const std::string& root) {
    auto ws = Workspace::New(root, {}, 0);
    // The streamed message is only evaluated when the check fails, so error() is reached only
    // without a value; callers ASSERT on the returned pointer.
    EXPECT_TRUE(ws.has_value()) << root << ": " << ws.error().message;
    return ws ? *ws : nullptr;
  }
  std::string Raw(const fs::path& p) {
    // Binary mode returns the bytes as stored, so an added "\r" would show.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(WindowsWorkspace, RootsInEveryWindowsFormEndInWindowsForm) {
  const std::string want = Dir('\\') + "\\t";
  // Backslash, slash and ".."-containing spellings of one folder all end in the same backslash
  // form.
  for (const std::string& root : {Dir('\\') + "\\t", Dir('/') + "/t", Dir('/') + "/x/../t/"}) {
    auto ws = Make(root);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->Root(), want) << root;
    EXPECT_EQ(ws->Root()[1], ':') << "drive letter";
  }
  // Relative to the working directory.
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  auto ws = Make("rel\\t");
  // Restored before any assertion, so a failure cannot leave the working directory changed.
  fs::current_path(was);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Root(), Dir('\\') + "\\rel\\t");
  EXPECT_TRUE(fs::is_directory(dir_ / "rel" / "t"));
}

TEST_F(WindowsWorkspace, ToolsWorkOnADriveLetterRoot) {
  auto ws = Make(Dir('\\') + "\\site");
  ASSERT_TRUE(ws);
  // Created, then overwritten: the C runtime's rename would refuse that.
  ASSERT_EQ(ws->WriteBytes("/css/a.css", "a{}\n"), true);
  // The first write yields true and the second false, telling a new file from a replaced one.
  ASSERT_EQ(ws->WriteBytes("/css/a.css", "b{}\nc{}\n"), false);
  auto read = ws->Read("css\\a.css");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->content, "b{}\nc{}\n");
  // "\n" is stored as "\n": no "\r" added.
  EXPECT_EQ(Raw(dir_ / "site" / "css" / "a.css"), "b{}\nc{}\n");
  auto edited = ws->Edit("/css/a.css", "c{}", "d{}", false);
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  EXPECT_EQ(Raw(dir_ / "site" / "css" / "a.css"), "b{}\nd{}\n");

  ASSERT_TRUE(ws->Mkdir("/partials").has_value());
  auto moved = ws->Move("/css/a.css", "/partials/b.css");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  auto listing = ws->List("/", true);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  // Three entries: css, now empty, partials, and partials/b.css.
  EXPECT_EQ(listing->entries.size(), 3u);
  ASSERT_TRUE(ws->Delete("/partials", true).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "site" / "partials"));
}

TEST_F(WindowsWorkspace, ChineseNamesAndLongPaths) {
  auto ws = Make(Dir('\\') + "\\模板");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteBytes("/页面/首页.tpl", "你好\n").has_value());
  EXPECT_TRUE(fs::exists(dir_ / fs::path(u8"模板") / fs::path(u8"页面") / fs::path(u8"首页.tpl")));
  auto read = ws->Read("/页面/首页.tpl");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->content, "你好\n");

  // Beyond the 260 characters of MAX_PATH.
  std::string deep;
  // Twelve levels of "/" plus 24 letters, then "/long.txt", make 309 characters before the root is
  // added.
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(24, static_cast<char>('a' + i));
  deep += "/long.txt";
  ASSERT_GT(ws->Root().size() + deep.size(), 300u);
  auto wrote = ws->WriteBytes(deep, "deep");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  auto back = ws->Read(deep);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->content, "deep");
  auto listing = ws->List("/", true);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  // Removing the first level takes the whole chain with it.
  ASSERT_TRUE(ws->Delete("/aaaaaaaaaaaaaaaaaaaaaaaa", true).has_value());
}

TEST_F(WindowsWorkspace, NamesWindowsWouldChangeAreRefusedBeforeTheDisk) {
  auto ws = Make(Dir('\\') + "\\t");
  ASSERT_TRUE(ws);
  const std::string kOut = "路径越界或不被允许：";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.tpl:hidden.txt", "名称 \"a.tpl:hidden.txt\" 含有冒号（Windows 的数据流或盘符）"},
      {"/C:/x.tpl", "名称 \"C:\" 含有冒号（Windows 的数据流或盘符）"},
      {"/nul.txt", "名称 \"nul.txt\" 是 Windows 的设备名"},
      {"/css/CON", "名称 \"CON\" 是 Windows 的设备名"},
      {"/COM1.css", "名称 \"COM1.css\" 是 Windows 的设备名"},
      {"/conout$.txt", "名称 \"conout$.txt\" 是 Windows 的设备名"},
      {"/a.tpl.", "名称 \"a.tpl.\" 以点或空格结尾（Windows 会去掉它们）"},
      {"/a.tpl ", "名称 \"a.tpl \" 以点或空格结尾（Windows 会去掉它们）"},
      {"/a?.tpl", "名称 \"a?.tpl\" 含有 Windows 不允许的字符"},
  };
  for (const auto& [path, want] : cases) {
    // A write checks the extension first.
    if (ws->ExtAllowed(path)) {
      auto wrote = ws->WriteBytes(path, "x");
      ASSERT_FALSE(wrote.has_value()) << path;
      EXPECT_EQ(wrote.error().message, kOut + want);
    }
    auto read = ws->Read(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().message, kOut + want);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "t"));
}

TEST_F(WindowsWorkspace, CaseDiffersOnlyOneFile) {
  auto ws = Make(Dir('\\') + "\\t");
  ASSERT_TRUE(ws);
  // The root as the user typed it in another case still contains its files.
  std::string upper = Dir('\\') + "\\T";
  auto other = Make(upper);
  ASSERT_TRUE(other);
  auto abs = ws->Resolve("/Index.TPL");
  ASSERT_TRUE(abs.has_value());
  // The second root differs only in case, yet it still claims the path resolved by the first.
  EXPECT_EQ(other->RelOf(*abs), "/Index.TPL");

  ASSERT_TRUE(ws->WriteBytes("/Index.tpl", "0").has_value());
  // Concurrent edits through names in other cases meet on one lock: every
  // appended mark survives.
  std::vector<std::thread> threads;
  const std::vector<std::string> names = {"/index.tpl", "/INDEX.TPL", "/Index.Tpl", "/iNDEX.tpl"};
  for (int t = 0; t < 4; ++t) {
    // Each edit replaces "0" with "0" plus the thread's letter, adding one byte.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto cur = ws->Read(names[t]);
        if (!cur) continue;
        (void)ws->Edit(names[t], "0", "0" + std::string(1, static_cast<char>('a' + t)), false);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto read = ws->Read("/index.tpl");
  ASSERT_TRUE(read.has_value());
  // One initial byte plus 4 threads × 10 edits = 41, reached only if no edit was lost.
  EXPECT_EQ(read->content.size(), 41u) << read->content;
  auto listing = ws->List("/", false);
  ASSERT_TRUE(listing.has_value());
  // All four spellings reached one file.
  EXPECT_EQ(listing->entries.size(), 1u);
}

#else

TEST(WindowsWorkspace, OnlyOnWindows) { GTEST_SKIP() << "Windows behaviour: runs under wine"; }

#endif

}  // namespace
}  // namespace korvi::workspace
