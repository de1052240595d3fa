/*
 * Tests Config, the settings record that is loaded from a JSON file, changed through setters or
 * Fields(), and saved back to its path. Loading covers missing, unreadable and malformed files,
 * case-insensitive and duplicate member names, nulls, and values that keep the defaults. Saving
 * must write exactly FileText of the current settings: new files are created with mode 0600, an
 * existing file's mode and a symlink are kept, and no temporary file stays behind, even on failure
 * or under concurrent saves. Snapshot, the setters and the URL builders for the editor and login
 * endpoints are checked last.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portable.h"

namespace korvi::config {
namespace {

namespace fs = std::filesystem;

// A fresh temporary directory for one test, removed with everything in it when the object goes out
// of scope.
class TempDir {
 public:
  TempDir() {
    path_ = testing::MakeTempDir("korvi-config-");
    // A constructor cannot use ASSERT, so a directory that cannot be made ends the run.
    if (path_.empty()) std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // Joins with a plain "/" so paths match the concatenated strings in the expected error messages.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode writes the bytes exactly as given, with no newline translation on Windows.
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted, so listings compare the same whatever order the file system returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// The built-in extension list, in the exact order Config must produce it.
const std::vector<std::string> kDefaultExt = {
    "tpl", "html", "htm",  "css", "js",   "mjs", "json", "txt",  "md",    "xml", "svg",
    "png", "jpg",  "jpeg", "gif", "webp", "ico", "bmp",  "woff", "woff2", "ttf", "eot"};

TEST(ConfigDefaults, NewConfigHasDefaultsAndOwnExtensionList) {
  auto a = Config::NewConfig();
  auto b = Config::NewConfig();
  // Changing a's list must not reach b: each Config owns its own copy of the defaults.
  a->Fields().Extensions.push_back("zip");
  Settings s = b->Get();
  EXPECT_EQ(s.TemplateDir, "templates");
  EXPECT_EQ(s.EditorPath, "/");
  EXPECT_EQ(s.Extensions, kDefaultExt);
  // 16777216 is 16 × 1024 × 1024, the default upload limit.
  EXPECT_EQ(s.MaxUpload, 16777216);
  EXPECT_EQ(s.path, "");
  EXPECT_EQ(DefaultExtensions(), kDefaultExt);
}

// A missing file is not an error. It gives the defaults and keeps the path for a later Save.
TEST(ConfigLoad, MissingFileGivesDefaultsAndKeepsPath) {
  TempDir dir;
  const std::string path = dir / "no/such/dir/cfg.json";
  auto cfg = Config::LoadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ((*cfg)->Path(), path);
  EXPECT_EQ((*cfg)->Get().TemplateDir, "templates");
  EXPECT_EQ((*cfg)->Get().Extensions, kDefaultExt);

  // Saving creates the missing directories.
  ASSERT_TRUE((*cfg)->Save());
  EXPECT_TRUE(fs::is_regular_file(path));
}

// An empty path means the default file name relative to the working directory, so the test moves
// into the temporary directory for the load and the save.
TEST(ConfigLoad, EmptyPathUsesDefaultNameInWorkingDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  auto cfg = Config::LoadConfig("");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Snapshot()["configPath"], ".plenora-mcp.json");
  auto saved = (*cfg)->Save();
  // The old working directory is restored before the ASSERT that follows, so a failed save still
  // leaves it restored for later tests.
  fs::current_path(old);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{".plenora-mcp.json"});
}

// Reading a directory fails with the system's own message after "read <path>: ". SystemError
// checks the prefix and the platform's wording.
TEST(ConfigLoad, UnreadableFileIsThePlatformError) {
  TempDir dir;
  auto cfg = Config::LoadConfig(dir.Path());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(
      testing::SystemError(cfg.error().message, "read " + dir.Path() + ": ", "Is a directory"));

  // A file in a directory's place: Windows reports a missing path, which
  // reads as no file (the defaults).
  WriteFile(dir / "plain", "x");
  cfg = Config::LoadConfig(dir / "plain/cfg.json");
  // On POSIX, opening through a regular file fails with "Not a directory". On other platforms the
  // path counts as missing and loads the defaults.
  if (testing::kPosix) {
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "open " + dir.Path() + "/plain/cfg.json: Not a directory");
  } else {
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ((*cfg)->Get().TemplateDir, "templates");
  }
}

// One load case. Every setting defaults to the built-in value, so a case lists only the settings
// it changes.
struct LoadCase {
  std::string text;
  std::string error;  // the reader's message after "失败：", or "" for success; "*" = any
  std::string templateDir = "templates";
  std::string serverUrl = "";
  std::string username = "";
  std::string password = "";
  std::string editorPath = "/";
  std::vector<std::string> extensions = kDefaultExt;
  std::int64_t maxUpload = 16777216;
};

TEST(ConfigLoad, FileContents) {
  // deep1000 nests 999 arrays inside the outer object, 1000 levels in all, and must load. deep1001
  // adds one more level and must be refused.
  const std::string deep1000 = "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
  const std::string deep1001 = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // Refused texts include an empty file, a byte-order mark, trailing text, a trailing comma, and
  // numbers that are not integers or do not fit in 64 bits (1e3 and 2.0 included). Member names
  // match without regard to case, including the long s in "uſername", but not the dotted or
  // dotless i. For repeated names the last one wins. Invalid UTF-8 bytes read as U+FFFD. Null,
  // zero, negative or empty values keep the defaults. A null element in extensions keeps the
  // default list's element at that index ("tpl").
  const LoadCase cases[] = {
      // Refused texts.
      {.text = "", .error = "*"},
      {.text = "  \n", .error = "*"},
      {.text = "\xEF\xBB\xBF{}", .error = "*"},
      {.text = "{} x", .error = "*"},
      {.text = "{}{}", .error = "*"},
      {.text = "{\"templateDir\":\"a\",}", .error = "*"},
      {.text = deep1001, .error = "*"},
      {.text = "[]", .error = "cannot read array as the configuration object"},
      {.text = "\"x\"", .error = "cannot read string as the configuration object"},
      {.text = R"({"maxUpload":"16"})",
       .error = "cannot read string as an integer for member maxUpload"},
      {.text = R"({"maxUpload":1.5})",
       .error = "cannot read number 1.5 as an integer for member maxUpload"},
      {.text = R"({"maxUpload":1e3})",
       .error = "cannot read number 1e3 as an integer for member maxUpload"},
      {.text = R"({"maxUpload":2.0})", .error = "*"},
      {.text = R"({"maxUpload":9223372036854775808})",
       .error = "cannot read number 9223372036854775808 as an integer for member maxUpload"},
      {.text = R"({"maxUpload":-9223372036854775809})",
       .error = "cannot read number -9223372036854775809 as an integer for member maxUpload"},
      {.text = R"({"maxUpload":true})",
       .error = "cannot read boolean as an integer for member maxUpload"},
      {.text = R"({"templateDir":5})",
       .error = "cannot read number as text for member templateDir"},
      {.text = R"({"Password":{}})", .error = "cannot read object as text for member password"},
      {.text = R"({"extensions":"tpl"})",
       .error = "cannot read string as a list of text for member extensions"},
      {.text = R"({"extensions":["a",1]})",
       .error = "cannot read number as text for element 1 of member extensions"},
      {.text = R"({"username":"u","maxUpload":"x","password":"p"})",
       .error = "cannot read string as an integer for member maxUpload"},
      // Accepted texts.
      {.text = "{}", .error = ""},
      {.text = "null", .error = ""},
      {.text = " \t\r\n{\"maxUpload\": 5}\n\n", .error = "", .maxUpload = 5},
      {.text = deep1000, .error = ""},
      {.text = R"({"templateDir":"/srv/t","serverUrl":"http://h:1/","username":"t:u",
                  "password":"p&<>","editorPath":"editor","extensions":["TPL",".x",""],
                  "maxUpload":9223372036854775807})",
       .error = "",
       .templateDir = "/srv/t",
       .serverUrl = "http://h:1/",
       .username = "t:u",
       .password = "p&<>",
       .editorPath = "editor",
       .extensions = {"TPL", ".x", ""},
       .maxUpload = 9223372036854775807},
      {.text = R"({"TemplateDir":"t2","SERVERURL":"s","uſername":"u","EditorPATH":"e"})",
       .error = "",
       .templateDir = "t2",
       .serverUrl = "s",
       .username = "u",
       .editorPath = "e"},
      // The dotted and dotless i are no case forms of i: such members are unknown.
      {.text = "{\"templateD\u0130r\":\"x\",\"templateD\u0131r\":\"y\"}", .error = ""},
      {.text = "{\"password\":\"a\xFF\",\"username\":\"\xC3\"}",
       .error = "",
       .username = "\uFFFD",
       .password = "a\uFFFD"},
      {.text = R"({"templateDir":"a","templateDir":"c"})", .error = "", .templateDir = "c"},
      {.text = R"({"templateDir":"a","TemplateDir":"b"})", .error = "", .templateDir = "b"},
      {.text = R"({"TemplateDir":"b","templateDir":"a"})", .error = "", .templateDir = "a"},
      {.text = R"({"unknown":{"deep":[1,"x"]},"templateDirs":5,"password":"p"})",
       .error = "",
       .password = "p"},
      {.text = R"({"serverUrl":null,"maxUpload":null,"extensions":null})", .error = ""},
      {.text = R"({"maxUpload":0})", .error = ""},
      {.text = R"({"maxUpload":-1})", .error = ""},
      {.text = R"({"maxUpload":-0})", .error = ""},
      {.text = R"({"extensions":[]})", .error = ""},
      {.text = R"({"templateDir":"","editorPath":""})", .error = ""},
      {.text = R"({"extensions":[null,"css"]})", .error = "", .extensions = {"tpl", "css"}},
  };
  TempDir dir;
  const std::string path = dir / "cfg.json";
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    const std::string label = c.text.substr(0, 80);
    auto cfg = Config::LoadConfig(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg) << label;
      // Every load error starts "解析配置文件 <path> 失败：" and must say something after it; "*" cases
      // check only that.
      const std::string prefix = "解析配置文件 " + path + " 失败：";
      EXPECT_TRUE(cfg.error().message.starts_with(prefix)) << cfg.error().message;
      EXPECT_GT(cfg.error().message.size(), prefix.size()) << label;
      if (c.error != "*") {
        // Errors name the member in its canonical lower-case spelling (Password gives "password").
        // When several members are bad, as in the mixed case, only the first is reported.
        EXPECT_EQ(cfg.error().message, prefix + c.error) << label;
      }
      continue;
    }
    ASSERT_TRUE(cfg) << label << ": " << cfg.error().message;
    Settings s = (*cfg)->Get();
    EXPECT_EQ(s.TemplateDir, c.templateDir) << label;
    EXPECT_EQ(s.ServerURL, c.serverUrl) << label;
    EXPECT_EQ(s.Username, c.username) << label;
    EXPECT_EQ(s.Password, c.password) << label;
    EXPECT_EQ(s.EditorPath, c.editorPath) << label;
    EXPECT_EQ(s.Extensions, c.extensions) << label;
    EXPECT_EQ(s.MaxUpload, c.maxUpload) << label;
    // A loaded record remembers the file it came from. A token is never read from the file.
    EXPECT_EQ(s.path, path) << label;
    EXPECT_EQ(s.token, "") << label;
  }
}

// FileText is the text Save writes. It lists members in this fixed order, indents by two spaces,
// ends with a newline and never writes the token.
TEST(ConfigSave, FileLayout) {
  TempDir dir;
  auto cfg = Config::NewConfig();
  cfg->SetPath(dir / "cfg.json");
  Settings& f = cfg->Fields();
  f.ServerURL = "http://127.0.0.1:3000";
  f.Username = "t1:admin";
  f.Password = "pw";
  f.EditorPath = "/editor/";
  f.Extensions = {"tpl", "css"};
  f.MaxUpload = 1024;
  f.token = "secret-token";
  ASSERT_TRUE(cfg->Save());
  EXPECT_EQ(ReadFile(dir / "cfg.json"),
            "{\n"
            "  \"templateDir\": \"templates\",\n"
            "  \"serverUrl\": \"http://127.0.0.1:3000\",\n"
            "  \"username\": \"t1:admin\",\n"
            "  \"password\": \"pw\",\n"
            "  \"editorPath\": \"/editor/\",\n"
            "  \"extensions\": [\n"
            "    \"tpl\",\n"
            "    \"css\"\n"
            "  ],\n"
            "  \"maxUpload\": 1024\n"
            "}\n");

  // Empty members are left out; templateDir is always written.
  Settings empty;
  empty.TemplateDir = "";
  empty.EditorPath = "";
  empty.MaxUpload = 0;
  // A plain Settings keeps "templates" as its template folder. Here it is cleared and still
  // written, while the empty editor path and the zero upload limit are left out.
  EXPECT_EQ(FileText(empty), "{\n  \"templateDir\": \"\"\n}\n");
  Settings big;
  big.MaxUpload = 16777216;
  big.EditorPath = "";
  EXPECT_EQ(FileText(big), "{\n  \"templateDir\": \"templates\",\n  \"maxUpload\": 16777216\n}\n");
}

TEST(ConfigSave, SpecialCharactersEscapedAndReadBack) {
  TempDir dir;
  auto cfg = Config::NewConfig();
  cfg->SetPath(dir / "cfg.json");
  cfg->SetCredentials("名字", "a&b<c>\"d\\");
  ASSERT_TRUE(cfg->Save());
  const std::string text = ReadFile(dir / "cfg.json");
  EXPECT_NE(text.find(R"("password": "a\u0026b\u003cc\u003e\"d\\")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"username\": \"名字\""), std::string::npos) << text;
  auto back = Config::LoadConfig(dir / "cfg.json");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Get().Password, "a&b<c>\"d\\");
  EXPECT_EQ((*back)->Get().Username, "名字");
  EXPECT_EQ(FileText((*back)->Get()), text);
}

// A new file gets mode 0600, while an existing file keeps its own mode (0640 here). The listing
// shows no temporary file left beside them.
TEST(ConfigSave, PermissionsAndNoTemporaryFiles) {
  if (!testing::kPosix) GTEST_SKIP() << "Windows files have no permission bits";
  TempDir dir;
  auto cfg = Config::NewConfig();
  cfg->SetPath(dir / "new.json");
  ASSERT_TRUE(cfg->Save());
  EXPECT_EQ(testing::ModeOf(dir / "new.json"), 0600u);

  WriteFile(dir / "old.json", "{}");
  fs::permissions(dir / "old.json", fs::perms(0640));
  cfg->SetPath(dir / "old.json");
  ASSERT_TRUE(cfg->Save());
  EXPECT_EQ(testing::ModeOf(dir / "old.json"), 0640u);
  EXPECT_EQ(ReadFile(dir / "old.json"), FileText(cfg->Get()));

  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"new.json", "old.json"}));
}

// Saving through a symlink rewrites the target and keeps its mode, and the link itself stays a
// link.
TEST(ConfigSave, SymlinkedFileReplacedAtItsTarget) {
  if (!testing::kPosix) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  TempDir dir;
  WriteFile(dir / "real.json", "{}");
  fs::permissions(dir / "real.json", fs::perms(0644));
  fs::create_symlink("real.json", dir / "link.json");
  auto cfg = Config::NewConfig();
  cfg->SetPath(dir / "link.json");
  cfg->SetServer("http://s", "");
  ASSERT_TRUE(cfg->Save());
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(ReadFile(dir / "real.json"), FileText(cfg->Get()));
  EXPECT_EQ(testing::ModeOf(dir / "real.json"), 0644u);
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(ConfigSave, FailuresLeaveFilesAndRecordAlone) {
  TempDir dir;
  auto cfg = Config::NewConfig();
  // Without a path there is nothing to save; Save reports "未配置配置文件路径".
  auto r = cfg->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未配置配置文件路径");

  // A file stands where the directory should be.
  WriteFile(dir / "f", "keep");
  cfg->SetPath(dir / "f/sub/cfg.json");
  r = cfg->Save();
  ASSERT_FALSE(r);
  // The missing directories are created along the path, and the first one blocked by a file fails
  // with a "mkdir <dir>: " error.
  EXPECT_TRUE(
      testing::SystemError(r.error().message, "mkdir " + dir.Path() + "/f: ", "Not a directory"));

  // The path names a directory: the rename fails and no temporary file stays.
  fs::create_directory(dir / "d");
  cfg->SetPath(dir / "d");
  r = cfg->Save();
  ASSERT_FALSE(r);
  // Saving onto a directory fails at the rename. The listing, the untouched file and the unchanged
  // record and path show that a failure changes nothing.
  EXPECT_TRUE(r.error().message.starts_with("rename " + dir.Path() + "/d: ")) << r.error().message;
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(ReadFile(dir / "f"), "keep");
  EXPECT_EQ(cfg->Get().TemplateDir, "templates");
  EXPECT_EQ(cfg->Path(), dir / "d");

  // A directory this user may not write (root may write any; Windows has no
  // such bits).
  if (testing::kPosix && !testing::IsRoot()) {
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms(0555));
    cfg->SetPath(dir / "ro/cfg.json");
    r = cfg->Save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + dir.Path() + "/ro/cfg.json: Permission denied");
    // No temporary file is left in the read-only directory.
    EXPECT_TRUE(ListDir(dir / "ro").empty());
  }
}

// Eight threads alternate between two records with the same path and save 25 times each. The file
// must end up as one complete record that loads, and no temporary file may remain.
TEST(ConfigSave, ConcurrentSavesLeaveOneCompleteRecord) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  auto a = Config::NewConfig();
  auto b = Config::NewConfig();
  a->SetPath(path);
  b->SetPath(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto& cfg = t % 2 == 0 ? a : b;
      for (int i = 0; i < 25; ++i) {
        std::string user = "user-" + std::to_string(t) + "-" + std::to_string(i) +
                           std::string(static_cast<std::size_t>(t) * 500, 'x');
        cfg->SetCredentials(user, "pw");
        ASSERT_TRUE(cfg->Save());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto back = Config::LoadConfig(path);
  ASSERT_TRUE(back) << back.error().message;
  const std::string user = (*back)->Get().Username;
  EXPECT_TRUE(user.starts_with("user-")) << user;
  // The file holds exactly what FileText makes of its own loaded contents, so no two saves were
  // mixed.
  EXPECT_EQ(ReadFile(path), FileText((*back)->Get()));
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"cfg.json"});
  // A later save of one record holds that record's final values.
  ASSERT_TRUE(a->Save());
  EXPECT_EQ(ReadFile(path), FileText(a->Get()));
}

// Snapshot gives nine entries. The password and token appear only as the booleans passwordSet and
// loggedIn, never as text. json::Write writes it compact, with keys in sorted order.
TEST(ConfigSnapshot, NineEntriesWithoutSecrets) {
  auto cfg = Config::NewConfig();
  cfg->SetPath("rel/cfg.json");
  cfg->SetServer("http://h", "");
  cfg->SetCredentials("u", "secret-password");
  cfg->SetToken("secret-token");
  cfg->Fields().Extensions = {"tpl"};
  EXPECT_EQ(json::Write(cfg->Snapshot()),
            R"({"configPath":"rel/cfg.json","editorPath":"/","extensions":["tpl"],)"
            R"("loggedIn":true,"maxUpload":16777216,"passwordSet":true,"serverUrl":"http://h",)"
            R"("templateDir":"templates","username":"u"})");

  auto bare = Config::NewConfig();
  json::Value snap = bare->Snapshot();
  EXPECT_EQ(snap.size(), 9u);
  EXPECT_EQ(snap["passwordSet"], false);
  EXPECT_EQ(snap["loggedIn"], false);
  EXPECT_EQ(snap["configPath"], "");
}

// Empty arguments to SetServer, SetCredentials and SetTemplateDir leave the current value in
// place, so each part can be changed alone. SetToken("") is the exception: it clears the token.
// Values are stored untrimmed.
TEST(ConfigSetters, EmptyValuesKeepSettings) {
  auto cfg = Config::NewConfig();
  cfg->SetServer("http://a", "/ed/");
  cfg->SetServer("", "/other/");
  cfg->SetServer("http://b", "");
  cfg->SetCredentials("u", "p");
  cfg->SetCredentials("", "q");
  cfg->SetCredentials("v", "");
  cfg->SetTemplateDir("tpl2");
  cfg->SetTemplateDir("");
  cfg->SetToken("tok");
  EXPECT_EQ(cfg->Token(), "tok");
  cfg->SetToken("");
  Settings s = cfg->Get();
  EXPECT_EQ(s.ServerURL, "http://b");
  EXPECT_EQ(s.EditorPath, "/other/");
  EXPECT_EQ(s.Username, "v");
  EXPECT_EQ(s.Password, "q");
  EXPECT_EQ(s.TemplateDir, "tpl2");
  EXPECT_EQ(s.token, "");
  cfg->SetServer(" http://c ", "");
  EXPECT_EQ(cfg->Get().ServerURL, " http://c ");
}

TEST(ConfigURL, EditorPrefixAndEndpoints) {
  struct Case {
    std::string editorPath;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"editor", "/editor/"},
      {"/editor", "/editor/"},
      {"/editor/", "/editor/"},
      {"/x", "/x/"},
      {"x/", "/x/"},
      {"/api/mcp/v1/editor/", "/api/mcp/v1/editor/"},
      {"a//b", "/a//b/"},
      {" Ed ", "/ Ed /"},
  };
  for (const auto& c : cases) {
    for (const std::string server : {"http://h:1", "http://h:1/", "http://h:1///"}) {
      auto cfg = Config::NewConfig();
      cfg->Fields().EditorPath = c.editorPath;
      cfg->Fields().ServerURL = server;
      EXPECT_EQ(cfg->EditorPrefix(), c.prefix) << c.editorPath;
      EXPECT_EQ(cfg->EditorUrl("api/render").value_or("?"), "http://h:1" + c.prefix + "api/render")
          << c.editorPath << " " << server;
      EXPECT_EQ(cfg->EditorUrl("/api/upload").value_or("?"),
                "http://h:1" + c.prefix + "api/upload");
      EXPECT_EQ(cfg->LoginUrl().value_or("?"), "http://h:1/api/login") << c.editorPath;
    }
  }
  auto cfg = Config::NewConfig();
  // A path in the server address is kept as a base for both the editor and the login URLs.
  cfg->SetServer("https://h/base/", "/e/");
  EXPECT_EQ(cfg->EditorUrl("api/config").value_or("?"), "https://h/base/e/api/config");
  EXPECT_EQ(cfg->LoginUrl().value_or("?"), "https://h/base/api/login");
}

TEST(ConfigURL, MissingServerAddress) {
  // An address that is empty or only slashes counts as missing. Both builders then give the same
  // message.
  for (const std::string server : {"", "/", "///"}) {
    auto cfg = Config::NewConfig();
    cfg->Fields().ServerURL = server;
    auto e = cfg->EditorUrl("api/render");
    auto l = cfg->LoginUrl();
    ASSERT_FALSE(e);
    ASSERT_FALSE(l);
    const std::string msg = "未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数";
    EXPECT_EQ(e.error().message, msg);
    EXPECT_EQ(l.error().message, msg);
  }
}

}  // namespace
}  // namespace korvi::config
