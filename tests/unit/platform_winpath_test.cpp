// The Windows path rules as text: roots in Windows form, names that Windows
// would store as something else, case-insensitive containment. They run on
// every platform; the cases that need the system's own case table run on
// Windows (under wine in CI).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fold.h"
#include "platform/winpath.h"

namespace korvi::platform {
namespace {

using ::testing::StartsWith;

// Each case resolves dir against cwd and expects a cleaned path with backslashes only. ".." stops
// at the volume root, so "C:\..\..\x" gives "C:\x". A rooted "\rooted" takes the volume of cwd. A
// drive-relative "d:sub" joins cwd when the drive matches it, ignoring case, and otherwise lands
// at that drive's root, as with "C:sub" giving "C:\sub".
TEST(WinPath, RootsBecomeAbsoluteInWindowsForm) {
  struct Case {
    std::string dir, cwd, want;
  };
  const std::vector<Case> cases = {
      {"C:\\site\\templates", "D:\\work", "C:\\site\\templates"},
      {"C:/site/templates", "D:\\work", "C:\\site\\templates"},
      {"c:/site//templates/", "D:\\work", "c:\\site\\templates"},
      {"C:\\site\\.\\a\\..\\templates", "D:\\work", "C:\\site\\templates"},
      {"C:\\..\\..\\x", "D:\\work", "C:\\x"},
      {"C:\\", "D:\\work", "C:\\"},
      {"\\\\server\\share\\t", "D:\\work", "\\\\server\\share\\t"},
      {"//server/share/t/../u", "D:\\work", "\\\\server\\share\\u"},
      {"\\\\server\\share\\..\\..", "D:\\work", "\\\\server\\share\\"},
      {"templates", "D:\\work", "D:\\work\\templates"},
      {"a/b\\c", "D:\\work", "D:\\work\\a\\b\\c"},
      {"..\\up", "D:\\work\\x", "D:\\work\\up"},
      {"\\rooted", "D:\\work", "D:\\rooted"},
      {"/rooted", "\\\\srv\\sh\\w", "\\\\srv\\sh\\rooted"},
      {"d:sub", "D:\\work", "D:\\work\\sub"},
      {"C:sub", "D:\\work", "C:\\sub"},
      {"模板", "C:\\用户", "C:\\用户\\模板"},
  };
  for (const Case& c : cases) {
    auto got = winpath::AbsRoot(c.dir, c.cwd);
    // ASSERT ends the whole test at the first case that fails, so the message carries the dir and
    // the error text to show which case it was.
    ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.dir << " in " << c.cwd;
    EXPECT_TRUE(winpath::IsAbs(*got)) << *got;
  }
  // A cwd that is not absolute cannot anchor a relative dir, so AbsRoot fails with a message that
  // starts with "abs" and the dir.
  auto bad = winpath::AbsRoot("t", "work");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("abs t: "));
}

// VolumeLength counts the drive or share prefix: "C:" is 2, and "\\server\share" is 2 + 6 + 1 + 5
// = 14 with either kind of slash. A server with no share, a leading slash and a digit before the
// colon all count 0.
TEST(WinPath, VolumesAndAbsoluteness) {
  EXPECT_EQ(winpath::VolumeLength("C:\\x"), 2u);
  EXPECT_EQ(winpath::VolumeLength("\\\\server\\share\\t"), 14u);
  EXPECT_EQ(winpath::VolumeLength("//server/share"), 14u);
  EXPECT_EQ(winpath::VolumeLength("\\\\server"), 0u);
  EXPECT_EQ(winpath::VolumeLength("/etc"), 0u);
  EXPECT_EQ(winpath::VolumeLength("1:\\x"), 0u);
  EXPECT_TRUE(winpath::IsAbs("C:\\"));
  EXPECT_TRUE(winpath::IsAbs("C:/x"));
  EXPECT_FALSE(winpath::IsAbs("C:x"));
  EXPECT_FALSE(winpath::IsAbs("\\x"));
  EXPECT_FALSE(winpath::IsAbs("x"));
  // A relative path keeps the ".." it cannot cancel: "a\.." cancels, and the second ".." stays
  // before "b".
  EXPECT_EQ(winpath::Clean("a\\..\\..\\b"), "..\\b");
  EXPECT_EQ(winpath::Clean(""), ".");
}

// Each path is checked element by element, and the message names only the offending element, as
// "dir " for "dir /a.tpl", after the common kOut prefix. Device names are refused in any case and
// with any extension, including a space before the dot.
TEST(WinPath, NamesWindowsWouldChangeAreRefused) {
  const std::string kOut = "路径越界或不被允许：";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.tpl:stream", "名称 \"a.tpl:stream\" 含有冒号（Windows 的数据流或盘符）"},
      {"C:x", "名称 \"C:x\" 含有冒号（Windows 的数据流或盘符）"},
      {"d/a.tpl::$DATA", "名称 \"a.tpl::$DATA\" 含有冒号（Windows 的数据流或盘符）"},
      {"CON", "名称 \"CON\" 是 Windows 的设备名"},
      {"con.tpl", "名称 \"con.tpl\" 是 Windows 的设备名"},
      {"a/Nul.tar.gz", "名称 \"Nul.tar.gz\" 是 Windows 的设备名"},
      {"AUX", "名称 \"AUX\" 是 Windows 的设备名"},
      {"prn.txt", "名称 \"prn.txt\" 是 Windows 的设备名"},
      {"COM1", "名称 \"COM1\" 是 Windows 的设备名"},
      {"com9.css", "名称 \"com9.css\" 是 Windows 的设备名"},
      {"LPT5", "名称 \"LPT5\" 是 Windows 的设备名"},
      {"COM\xC2\xB9.txt", "名称 \"COM\xC2\xB9.txt\" 是 Windows 的设备名"},
      {"CONIN$", "名称 \"CONIN$\" 是 Windows 的设备名"},
      {"conout$.txt", "名称 \"conout$.txt\" 是 Windows 的设备名"},
      {"NUL .txt", "名称 \"NUL .txt\" 是 Windows 的设备名"},
      {"a.tpl.", "名称 \"a.tpl.\" 以点或空格结尾（Windows 会去掉它们）"},
      {"dir /a.tpl", "名称 \"dir \" 以点或空格结尾（Windows 会去掉它们）"},
      {"a<b", "名称 \"a<b\" 含有 Windows 不允许的字符"},
      {"a>b", "名称 \"a>b\" 含有 Windows 不允许的字符"},
      {"a\"b", "名称 \"a\"b\" 含有 Windows 不允许的字符"},
      {"a|b", "名称 \"a|b\" 含有 Windows 不允许的字符"},
      {"a?b", "名称 \"a?b\" 含有 Windows 不允许的字符"},
      {"*.tpl", "名称 \"*.tpl\" 含有 Windows 不允许的字符"},
      {"a\tb", "名称 \"a\tb\" 含有 Windows 不允许的字符"},
      {"a\x1f", "名称 \"a\x1f\" 含有 Windows 不允许的字符"},
  };
  // ASSERT_FALSE stops at the first name that is wrongly accepted.
  for (const auto& [rel, want] : refused) {
    auto got = winpath::CheckNames(rel);
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error().message, kOut + want);
  }
  // These pass: the empty path, names that only begin like a device name ("console", "com10",
  // "COM0", "com1x"), "LPT" with no digit, dot-prefixed names and spaces inside a name.
  for (const char* ok : {"", "index.tpl", "console.tpl", "CONFIG", "com10.txt", "COM0", "LPT",
                         "nul_x.tpl", "a/.hidden", "模板/页 面.tpl", "a b/c.d/e", "com1x"}) {
    EXPECT_TRUE(winpath::CheckNames(ok).has_value()) << ok;
  }
}

// Containment compares elements without regard to case, and whole elements only. "C:\Sites" is not
// inside "C:\Site" and comes back as "..\Sites\x", and an equal path gives ".".
TEST(WinPath, ContainmentIgnoresCase) {
  struct Case {
    std::string base, targ, want;
  };
  const std::vector<Case> cases = {
      {"C:\\Site", "C:\\Site\\a\\b.tpl", "a\\b.tpl"},
      {"C:\\Site", "c:\\SITE\\a", "a"},
      {"C:\\Site", "C:/site/", "."},
      {"C:\\Site\\T", "C:\\Site\\x", "..\\x"},
      {"C:\\Site", "C:\\Sites\\x", "..\\Sites\\x"},
      {"\\\\Srv\\Share\\t", "\\\\srv\\share\\T\\a", "a"},
      // Both sides are cleaned first, as the POSIX side does.
      {"C:\\Site", "C:\\Site\\b\\.\\c\\\\d.tpl", "b\\c\\d.tpl"},
      {"C:\\Site\\.\\x\\..", "C:\\Site\\a\\..\\b", "b"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(winpath::RelPath(c.base, c.targ, out)) << c.base << " " << c.targ;
    EXPECT_EQ(out, c.want) << c.base << " " << c.targ;
  }
  std::string out;
  // Paths on different drives or different shares have no relative form, so RelPath returns false.
  EXPECT_FALSE(winpath::RelPath("C:\\Site", "D:\\Site\\a", out));
  EXPECT_FALSE(winpath::RelPath("\\\\a\\b\\t", "\\\\a\\c\\t", out));
}

#if defined(_WIN32)
// The system's ordinal rule folds beyond ASCII, and only case.
TEST(WinPath, SystemFoldBeyondAscii) {
  // Folding changes case only: accents stay, so "e" and "é" differ, and differing CJK characters
  // stay different.
  EXPECT_TRUE(platform::EqualFoldOrdinal("Élan.tpl", "élan.TPL"));
  EXPECT_TRUE(platform::EqualFoldOrdinal("ΣΟΦΙΑ", "σοφια"));
  EXPECT_TRUE(platform::EqualFoldOrdinal("Привет", "пРИВЕТ"));
  EXPECT_TRUE(platform::EqualFoldOrdinal("模板", "模板"));
  EXPECT_FALSE(platform::EqualFoldOrdinal("e.tpl", "é.tpl"));
  EXPECT_FALSE(platform::EqualFoldOrdinal("模板", "模版"));
  EXPECT_EQ(platform::FoldOrdinal("Élan"), platform::FoldOrdinal("éLAN"));
  std::string out;
  // RelPath uses the same system fold, so a base and target that differ only in non-ASCII case
  // still nest.
  ASSERT_TRUE(winpath::RelPath("C:\\Élan", "C:\\élan\\x", out));
  EXPECT_EQ(out, "x");
}
#endif

}  // namespace
}  // namespace korvi::platform
