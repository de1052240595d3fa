// The list_directory tool through a real MCP session: the exact text of its
// result for a mixed tree (names that need escaping, unicode, invalid UTF-8,
// hidden names, links, empty directories), and the entries of a tree any
// platform can hold.
#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "server/server.h"
#include "unit/harness.h"

namespace korvi::server {
namespace {

namespace fs = std::filesystem;
using json::Ordered;
using korvi::testing::IsError;
using korvi::testing::ResultText;
using korvi::testing::Session;

#if !defined(_WIN32)
// Sets TZ for one scope.
class ScopedTz {
 public:
  // Keeps the old TZ so the destructor can restore it. The optional tells an unset variable from
  // an empty one.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the old value, or unsets TZ when it had none. It then calls tzset again so later
  // local-time conversions follow the restored setting.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset before this scope.
  std::optional<std::string> old_;
};
#endif

class ListTool : public ::testing::Test {
 protected:
  // Unlike the editor fixture, the root is created here, so tests can fill it before Start builds
  // the server.
  void SetUp() override {
    dir_ = korvi::testing::MakeTempDir("korvi-ls-");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ + "/templates";
    fs::create_directories(root_);
    cfg_ = config::Config::NewConfig();
    cfg_->Fields().TemplateDir = root_;
    cfg_->SetPath(dir_ + "/.plenora-mcp.json");
  }
  void TearDown() override {
    session_.reset();
    srv_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns void, so ASSERT_TRUE can end the test when the server cannot be built.
  void Start() {
    auto s = Server::NewServer(cfg_);
    ASSERT_TRUE(s) << s.error().message;
    srv_ = std::move(*s);
    session_ = std::make_unique<Session>(srv_->MCP());
    session_->Initialize();
  }

  // Calls list_directory; returns its only text, prefixed with "ERR " for an error.
  std::string List(const std::string& path, bool recursive) {
    // The call is started and its reply awaited for up to 120 seconds.
    session_->StartCall(++id_, "list_directory", {{"path", path}, {"recursive", recursive}});
    auto r = session_->Next(std::chrono::seconds(120));
    return (IsError(r) ? "ERR " : "") + ResultText(r);
  }

#if !defined(_WIN32)
  // Writes a file below the root with the given content and modification time.
  void File(const std::string& rel, const std::string& content, time_t mtime) {
    // Parent directories are made as needed; Dir, called later, sets their times.
    fs::create_directories(fs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel, std::ios::binary) << content;
    // The time is set after the content is written, because writing updates it.
    Touch(rel, mtime);
  }
  // Called after everything inside the directory exists, because adding an entry changes a
  // directory's modification time.
  void Dir(const std::string& rel, time_t mtime) {
    fs::create_directories(root_ + rel);
    Touch(rel, mtime);
  }
  void Link(const std::string& target, const std::string& rel, time_t mtime) {
    // The link holds `target` as given, relative to its own directory. The listing reports a
    // link's size as the length of that text.
    ASSERT_EQ(::symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
    Touch(rel, mtime);
  }
  void Touch(const std::string& rel, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, { mtime, 0 }};
    // AT_SYMLINK_NOFOLLOW sets the link's own time. Following the link would give index.tpl kT2
    // instead of the expected kT1 for /link-file, and would fail for /dangling, whose target does
    // not exist.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
#endif

  // `text` with each "@ROOT@" replaced by the template root.
  std::string WithRoot(std::string text) const {
    // 6 is the length of "@ROOT@". Each search starts again from the beginning.
    for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;)
      text.replace(at, 6, root_);
    return text;
  }

  std::string dir_, root_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Session> session_;
  int id_ = 0;
};

TEST_F(ListTool, EntriesOfAPortableTree) {
  // The expected size of this file is its byte length in UTF-8, not its character count.
  const std::string chinese = "/中文 名.tpl";
  for (const std::string& rel :
       std::vector<std::string>{"/index.tpl", "/css/sub/b.css", "/.hidden.tpl", chinese}) {
    // U8Path makes these names read as UTF-8 on Windows too.
    fs::create_directories(korvi::testing::U8Path(root_ + rel).parent_path());
    // Each file holds its own relative path, so its size equals that path's length: 14 for
    // /css/sub/b.css and 10 for /index.tpl.
    std::ofstream(korvi::testing::U8Path(root_ + rel), std::ios::binary) << rel;
  }
  fs::create_directories(root_ + "/empty");
  Start();
  auto r = json::Value::parse(List("/", true));
  // Six entries: /css, /css/sub, /empty and three files. The hidden file is not listed.
  ASSERT_EQ(r.value("count", 0), 6) << r.dump();
  std::string shown;
  for (const auto& e : r["entries"]) {
    // Directories have no size member, so value() gives 0 for them.
    shown += e["path"].get<std::string>() + (e["dir"].get<bool>() ? "/" : "") + " " +
             std::to_string(e.value("size", 0)) + ";";
    // RFC 3339 local time with its offset.
    static const std::regex kTime(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})");
    EXPECT_TRUE(std::regex_match(e["modified"].get<std::string>(), kTime)) << e.dump();
  }
  // Directories come first, then files, each group in byte order of the path.
  EXPECT_EQ(shown, "/css/ 0;/css/sub/ 0;/empty/ 0;/css/sub/b.css 14;/index.tpl 10;" + chinese +
                       " " + std::to_string(chinese.size()) + ";");
  EXPECT_EQ(List("/nosuch", false), "ERR 目标不存在");
}

#if defined(_WIN32)
TEST_F(ListTool, MixedTreeTextIsExact) {
  GTEST_SKIP() << "names with control characters, quotes and invalid UTF-8, symbolic links and "
                  "the TZ variable are POSIX";
}
#else
constexpr time_t kT1 = 1714555800;  // 2024-05-01T09:30:00Z
constexpr time_t kT2 = 1262304000;  // 2010-01-01T00:00:00Z

TEST_F(ListTool, MixedTreeTextIsExact) {
  // The POSIX TZ string "XST-8" means eight hours east of UTC, so kT1 at 09:30Z shows as
  // 17:30+08:00.
  ScopedTz tz("XST-8");
  File("/index.tpl", "0123456789", kT1);
  File("/a<b>&c.tpl", "x", kT2);
  // An empty file's entry has no size member.
  File("/quote\"back\\slash.tpl", "", kT1);
  File("/中文 名.tpl", "中文", kT1);
  File(std::string("/ctl\x01\x1f\x7f.tpl"), "c", kT1);
  // Each invalid byte becomes U+FFFD in the listing.
  File("/bad\xff\xfe.tpl", "b", kT1);
  File("/line\u2028sep\u2029.tpl", "l", kT2);
  // The tab and newline appear as \t and \n.
  File("/tab\tnl\n.tpl", "t", kT1);
  File("/css/a.css", "a{}", kT2);
  File("/css/sub/b.css", "b{}", kT1);
  File("/a-b.tpl", "ab", kT1);
  File("/a/x.tpl", "ax", kT1);
  // Names starting with a dot, and everything below such a directory, are left out. That is why 19
  // of the 23 entries made here are expected.
  File("/.hidden.tpl", "h", kT1);
  File("/.cache/x.tpl", "x", kT1);
  File("/css/.y.css", "y", kT1);
  // Links are listed as files and never followed, even when they point at a directory. link-dir
  // shows size 3, the length of "css", and its contents are not listed.
  Link("css", "/link-dir", kT1);
  Link("index.tpl", "/link-file", kT2);
  Link("nowhere.tpl", "/dangling", kT1);
  // Directory times are set last, after all their contents exist, so later writes cannot change
  // them.
  Dir("/empty", kT2);
  Dir("/css/sub", kT1);
  Dir("/css", kT2);
  Dir("/a", kT1);
  Start();

  // The four paths "/", "", "css" and "/empty/" normalize to a leading slash without a trailing
  // one.
  const struct {
    const char* path;
    bool recursive;
    std::string want;
  } cases[] = {
      {"/", true,
       R"({
  "root": "@ROOT@",
  "path": "/",
  "count": 19,
  "entries": [
    {
      "name": "a",
      "path": "/a",
      "dir": true,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "css",
      "path": "/css",
      "dir": true,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "sub",
      "path": "/css/sub",
      "dir": true,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "empty",
      "path": "/empty",
      "dir": true,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "a-b.tpl",
      "path": "/a-b.tpl",
      "dir": false,
      "size": 2,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "x.tpl",
      "path": "/a/x.tpl",
      "dir": false,
      "size": 2,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "a\u003cb\u003e\u0026c.tpl",
      "path": "/a\u003cb\u003e\u0026c.tpl",
      "dir": false,
      "size": 1,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "bad\ufffd\ufffd.tpl",
      "path": "/bad\ufffd\ufffd.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "a.css",
      "path": "/css/a.css",
      "dir": false,
      "size": 3,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "b.css",
      "path": "/css/sub/b.css",
      "dir": false,
      "size": 3,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "ctl\u0001\u001f)"
       "\x7f"
       R"(.tpl",
      "path": "/ctl\u0001\u001f)"
       "\x7f"
       R"(.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "dangling",
      "path": "/dangling",
      "dir": false,
      "size": 11,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "index.tpl",
      "path": "/index.tpl",
      "dir": false,
      "size": 10,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "line\u2028sep\u2029.tpl",
      "path": "/line\u2028sep\u2029.tpl",
      "dir": false,
      "size": 1,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "link-dir",
      "path": "/link-dir",
      "dir": false,
      "size": 3,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "link-file",
      "path": "/link-file",
      "dir": false,
      "size": 9,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "quote\"back\\slash.tpl",
      "path": "/quote\"back\\slash.tpl",
      "dir": false,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "tab\tnl\n.tpl",
      "path": "/tab\tnl\n.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "中文 名.tpl",
      "path": "/中文 名.tpl",
      "dir": false,
      "size": 6,
      "modified": "2024-05-01T17:30:00+08:00"
    }
  ]
})"},
      {"", false,
       R"({
  "root": "@ROOT@",
  "path": "/",
  "count": 15,
  "entries": [
    {
      "name": "a",
      "path": "/a",
      "dir": true,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "css",
      "path": "/css",
      "dir": true,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "empty",
      "path": "/empty",
      "dir": true,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "a-b.tpl",
      "path": "/a-b.tpl",
      "dir": false,
      "size": 2,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "a\u003cb\u003e\u0026c.tpl",
      "path": "/a\u003cb\u003e\u0026c.tpl",
      "dir": false,
      "size": 1,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "bad\ufffd\ufffd.tpl",
      "path": "/bad\ufffd\ufffd.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "ctl\u0001\u001f)"
       "\x7f"
       R"(.tpl",
      "path": "/ctl\u0001\u001f)"
       "\x7f"
       R"(.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "dangling",
      "path": "/dangling",
      "dir": false,
      "size": 11,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "index.tpl",
      "path": "/index.tpl",
      "dir": false,
      "size": 10,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "line\u2028sep\u2029.tpl",
      "path": "/line\u2028sep\u2029.tpl",
      "dir": false,
      "size": 1,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "link-dir",
      "path": "/link-dir",
      "dir": false,
      "size": 3,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "link-file",
      "path": "/link-file",
      "dir": false,
      "size": 9,
      "modified": "2010-01-01T08:00:00+08:00"
    },
    {
      "name": "quote\"back\\slash.tpl",
      "path": "/quote\"back\\slash.tpl",
      "dir": false,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "tab\tnl\n.tpl",
      "path": "/tab\tnl\n.tpl",
      "dir": false,
      "size": 1,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "中文 名.tpl",
      "path": "/中文 名.tpl",
      "dir": false,
      "size": 6,
      "modified": "2024-05-01T17:30:00+08:00"
    }
  ]
})"},
      {"css", false,
       R"({
  "root": "@ROOT@",
  "path": "/css",
  "count": 2,
  "entries": [
    {
      "name": "sub",
      "path": "/css/sub",
      "dir": true,
      "modified": "2024-05-01T17:30:00+08:00"
    },
    {
      "name": "a.css",
      "path": "/css/a.css",
      "dir": false,
      "size": 3,
      "modified": "2010-01-01T08:00:00+08:00"
    }
  ]
})"},
      {"/empty/", true,
       R"({
  "root": "@ROOT@",
  "path": "/empty",
  "count": 0,
  "entries": []
})"},
  };
  // The non-recursive "" case lists 15 entries: the 19 minus /css/sub, /a/x.tpl, /css/a.css and
  // /css/sub/b.css.
  for (const auto& c : cases)
    EXPECT_EQ(List(c.path, c.recursive), WithRoot(c.want)) << c.path << " " << c.recursive;
}
#endif

}  // namespace
}  // namespace korvi::server
