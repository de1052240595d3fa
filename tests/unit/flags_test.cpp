// The Go-style flag parser, on the program's own flag set and on small
// sets of its own.
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"

namespace korvi::flags {
namespace {

// The program's own flag set.
FlagSet ProgramFlags() { return app::ProgramFlags("korvi-mcp"); }

// One row of the accepted-forms table: the words handed to Parse, then what the flag set must hold
// afterwards. The first row gives the defaults: tpl "templates", server empty, login true. tplSet
// tells a given value from the default through IsSet, so "-tpl=" counts as set even though its
// value is empty.
struct AcceptCase {
  std::vector<std::string> args;
  std::string tpl;
  bool tplSet;
  std::string server;
  bool login;
  std::vector<std::string> rest;
};

// The rows pin the Go-style rules. One or two dashes mean the same flag. A value may follow "=" or
// come as the next word. A string flag takes the next word even when it starts with a dash, as in
// "-tpl -server". The last repetition wins. Booleans accept several spellings of true and false.
// Parsing stops at the first word that is not a flag, including a lone "-", and keeps that word.
// "--" also stops parsing but is consumed.
TEST(FlagsParse, AcceptedForms) {
  const AcceptCase cases[] = {
      {{}, "templates", false, "", true, {}},
      {{"-tpl", "a"}, "a", true, "", true, {}},
      {{"-tpl=a"}, "a", true, "", true, {}},
      {{"--tpl", "a"}, "a", true, "", true, {}},
      {{"--tpl=a"}, "a", true, "", true, {}},
      {{"-tpl="}, "", true, "", true, {}},
      {{"-tpl", ""}, "", true, "", true, {}},
      {{"-tpl=a=b"}, "a=b", true, "", true, {}},
      {{"-tpl", "-server"}, "-server", true, "", true, {}},
      {{"-tpl", "a", "-tpl", "b"}, "b", true, "", true, {}},
      {{"-tpl", " sp "}, " sp ", true, "", true, {}},
      {{"-login"}, "templates", false, "", true, {}},
      {{"-login=false"}, "templates", false, "", false, {}},
      {{"--login=0"}, "templates", false, "", false, {}},
      {{"-login=F", "-login"}, "templates", false, "", true, {}},
      {{"-login=FALSE"}, "templates", false, "", false, {}},
      {{"-login=True"}, "templates", false, "", true, {}},
      // A boolean flag takes no separate value: "false" ends the flags.
      {{"-login", "false", "-tpl", "x"}, "templates", false, "", true, {"false", "-tpl", "x"}},
      {{"x", "-tpl", "a"}, "templates", false, "", true, {"x", "-tpl", "a"}},
      {{"-", "-tpl", "a"}, "templates", false, "", true, {"-", "-tpl", "a"}},
      {{"--", "-tpl", "a"}, "templates", false, "", true, {"-tpl", "a"}},
      {{"-server", "http://h:1/", "rest"}, "templates", false, "http://h:1/", true, {"rest"}},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, because Parse changes both the values and what IsSet reports, and
    // a reused set would carry one row into the next.
    FlagSet fs = ProgramFlags();
    std::string label = ::testing::PrintToString(c.args);
    ParseOutcome out = fs.Parse(c.args);
    // ASSERT rather than EXPECT, so a rejected row stops here with the parser's message instead of
    // giving a string of value mismatches.
    ASSERT_EQ(out.status, ParseStatus::kOk) << label << ": " << out.message;
    EXPECT_EQ(fs.GetString("tpl"), c.tpl) << label;
    EXPECT_EQ(fs.IsSet("tpl"), c.tplSet) << label;
    EXPECT_EQ(fs.GetString("server"), c.server) << label;
    EXPECT_EQ(fs.GetBool("login"), c.login) << label;
    // Args holds only what follows the flags. A "--" that ended them is not part of it, so {"--",
    // "-tpl", "a"} leaves {"-tpl", "a"}.
    EXPECT_EQ(fs.Args(), c.rest) << label;
  }
}

// Error texts name the flag with one dash whatever was typed: "--nope=1" becomes "-nope", with the
// "=value" dropped. Names are case-sensitive. An empty value after "=" is fine for a string but
// not for a boolean, and only the listed spellings count as booleans. Three dashes, or an empty
// name, are bad syntax. A help word gives kHelp with no message, and parsing stops there, so the
// later "-x" is never reported.
TEST(FlagsParse, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, ParseStatus::kError, "flag provided but not defined: -x"},
      {{"--nope=1"}, ParseStatus::kError, "flag provided but not defined: -nope"},
      {{"-TPL", "a"}, ParseStatus::kError, "flag provided but not defined: -TPL"},
      {{"-tpl"}, ParseStatus::kError, "flag needs an argument: -tpl"},
      {{"-server", "s", "--config"}, ParseStatus::kError, "flag needs an argument: -config"},
      {{"-login=maybe"},
       ParseStatus::kError,
       "invalid boolean value \"maybe\" for -login: parse error"},
      {{"-login="}, ParseStatus::kError, "invalid boolean value \"\" for -login: parse error"},
      {{"-login=yes"},
       ParseStatus::kError,
       "invalid boolean value \"yes\" for -login: parse error"},
      {{"-login=\"q\""},
       ParseStatus::kError,
       "invalid boolean value \"\\\"q\\\"\" for -login: parse error"},
      {{"---tpl"}, ParseStatus::kError, "bad flag syntax: ---tpl"},
      {{"-=a"}, ParseStatus::kError, "bad flag syntax: -=a"},
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"-help"}, ParseStatus::kHelp, ""},
      {{"--help"}, ParseStatus::kHelp, ""},
      {{"-tpl", "a", "-h", "-x"}, ParseStatus::kHelp, ""},
      // Flags are read in order: the undefined one comes first.
      {{"-x", "-h"}, ParseStatus::kError, "flag provided but not defined: -x"},
  };
  // Status and message are both checked with EXPECT, so a row can fail on either or both.
  for (const auto& c : cases) {
    FlagSet fs = ProgramFlags();
    ParseOutcome out = fs.Parse(c.args);
    EXPECT_EQ(out.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.message, c.message) << ::testing::PrintToString(c.args);
  }
}

// Leftover words come back quoted and escaped, as "x\ny" shows. A hint is added only when the word
// right after a boolean flag given without "=" is itself a boolean spelling. The hint repeats that
// word ("-login=0" for "0") and always shows the flag with one dash. A "--" between the flag and
// the word removes the hint, as does a flag that already had "=".
TEST(FlagsParse, IgnoredArgumentsWarning) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  };
  const Case cases[] = {
      {{}, ""},
      {{"-tpl", "a", "-login=false"}, ""},
      {{"--"}, ""},
      {{"-login", "false", "-tpl", "x"},
       "warning: ignoring arguments after the flags: \"false\" \"-tpl\" \"x\" (a boolean flag "
       "takes its value after \"=\", as in -login=false)"},
      {{"--login", "0"},
       "warning: ignoring arguments after the flags: \"0\" (a boolean flag takes its value after "
       "\"=\", as in -login=0)"},
      // No hint when the word is no boolean value or the flag had its value.
      {{"-login", "maybe"}, "warning: ignoring arguments after the flags: \"maybe\""},
      {{"-login=true", "false"}, "warning: ignoring arguments after the flags: \"false\""},
      {{"-login", "--", "false"}, "warning: ignoring arguments after the flags: \"false\""},
      {{"-tpl", "a", "b c", "-server", "s"},
       "warning: ignoring arguments after the flags: \"b c\" \"-server\" \"s\""},
      {{"x\ny", "\"q\""}, "warning: ignoring arguments after the flags: \"x\\ny\" \"\\\"q\\\"\""},
      {{"-", "模板"}, "warning: ignoring arguments after the flags: \"-\" \"模板\""},
  };
  for (const auto& c : cases) {
    FlagSet fs = ProgramFlags();
    // Leftover words are no error, so every row must parse cleanly before its warning is compared.
    ASSERT_EQ(fs.Parse(c.args).status, ParseStatus::kOk) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.IgnoredArgsWarning(), c.warning) << ::testing::PrintToString(c.args);
  }
  // A later parse starts afresh.
  FlagSet fs = ProgramFlags();
  // This parse leaves words behind, and the next parse must clear them.
  ASSERT_EQ(fs.Parse({"-login", "false"}).status, ParseStatus::kOk);
  ASSERT_EQ(fs.Parse({"-tpl", "a"}).status, ParseStatus::kOk);
  EXPECT_EQ(fs.IgnoredArgsWarning(), "");
}

// Once the set defines "h", "-h" is just that boolean and no longer asks for help. "-help" is not
// defined here, so it still returns kHelp.
TEST(FlagsParse, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("p");
  fs.Bool("h", false, "hilfe");
  ASSERT_EQ(fs.Parse({"-h"}).status, ParseStatus::kOk);
  EXPECT_TRUE(fs.GetBool("h"));
  EXPECT_EQ(fs.Parse({"-help"}).status, ParseStatus::kHelp);
}

// Flags are listed by name in byte order, so "-http" comes before "-http-allow-configure".
// Booleans show no type word. A default is printed only when it is not the zero value: login shows
// (default true), tpl shows a quoted "templates", and empty strings show none.
TEST(FlagsUsage, ListsFlagsSortedWithDefaults) {
  FlagSet fs = ProgramFlags();
  EXPECT_EQ(fs.Usage(),
            "Usage of korvi-mcp:\n"
            "  -config string\n"
            "    \t配置文件路径（可选，默认 .plenora-mcp.json）\n"
            "  -credential string\n"
            "    \tMCP 接入凭证 token；也可用环境变量 KORVI_MCP_CREDENTIAL\n"
            "  -editor string\n"
            "    \t模板编辑器挂载前缀（凭证模式自动置为 /api/mcp/v1/editor/）\n"
            "  -http string\n"
            "    \t以 Streamable HTTP 在此地址的 /mcp 提供服务，代替标准输入输出，例如 "
            "127.0.0.1:8931\n"
            "  -http-allow-configure\n"
            "    \t允许通过 HTTP 调用 configure 修改 templateDir 和 serverUrl\n"
            "  -http-allowed-origins string\n"
            "    \tHTTP 额外允许的来源（Origin），逗号分隔\n"
            "  -http-no-auth\n"
            "    \tHTTP 不要求访问令牌（只能用于回环地址）\n"
            "  -http-token string\n"
            "    \tHTTP 访问令牌（Bearer）；也可用环境变量 KORVI_MCP_HTTP_TOKEN，"
            "都未设置时启动时生成并显示一次\n"
            "  -login\n"
            "    \t启动时自动连接业务服务器（兼容模式登录 / 凭证模式校验） (default true)\n"
            "  -pass string\n"
            "    \t登录密码（兼容模式）\n"
            "  -server string\n"
            "    \t业务服务器地址，例如 http://127.0.0.1:3000\n"
            "  -tpl string\n"
            "    \t本地模板工作目录 (default \"templates\")\n"
            "  -user string\n"
            "    \t登录账号，格式 租户编码:账号（兼容模式）\n"
            "  -version\n"
            "    \t显示版本号、提交和构建日期后退出\n"
            "\n"
            "环境变量 KORVI_MCP_PASSWORD：-pass 为空时的登录密码"
            "（不会出现在进程列表里，优于 -pass）\n");
}

// A one-letter boolean keeps its help on the same line after a tab. Any other flag puts its help
// on following lines, each indented with four spaces and a tab, one line per line of help. The
// default goes at the end of the last line, quoted and escaped: a"b prints as "a\"b".
TEST(FlagsUsage, ShortBoolFalseDefaultAndMultiLineHelp) {
  FlagSet fs("p");
  fs.Bool("v", false, "verbose");
  fs.String("n", "a\"b", "line one\nline two");
  EXPECT_EQ(fs.Usage(),
            "Usage of p:\n"
            "  -n string\n"
            "    \tline one\n"
            "    \tline two (default \"a\\\"b\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace korvi::flags
