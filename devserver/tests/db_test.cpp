// The store's file: migrations across opens, a newer schema refused, open
// errors worded with the operation, the settings' truth values, and a store
// made on Linux (tests/data/made-on-linux.db) read on every system.
#include "db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "unit/portable.h"

namespace korvi::dev {
namespace {

class DbFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = korvi::testing::MakeTempDir("devserver-db-");
    ASSERT_FALSE(dir.empty());
    path = dir + "/dev.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

TEST_F(DbFile, MigratesOnceAndKeepsDataAcrossOpens) {
  {
    auto db = Db::Open(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 2);
    ASSERT_TRUE((*db)->SetSetting("k", "v"));
  }
  auto again = Db::Open(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->SchemaVersion().value_or(-1), 2);
  EXPECT_EQ((*again)->Setting("k").value_or(std::nullopt), "v");
}

TEST_F(DbFile, RefusesADatabaseFromANewerProgram) {
  ASSERT_TRUE(Db::Open(path));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 9", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = Db::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "migrate " + path + ": schema version 9 is newer than this program (2)");
}

TEST_F(DbFile, UnopenablePathIsReportedWithTheOperation) {
  auto db = Db::Open(dir + "/missing/dir/dev.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "open " + dir + "/missing/dir/dev.db: unable to open database file");
}

// Made on Linux (x86-64, Debian's SQLite) with a credential for the secret
// "kvc_made-on-linux" and a template with a Chinese name; the copy is opened
// (and switched to WAL) as the stand-in opens its store.
TEST_F(DbFile, AStoreMadeOnLinuxOpensAndItsCredentialVerifies) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(korvi::testing::U8Path(KORVI_DEVSERVER_TEST_DATA "/made-on-linux.db"),
                korvi::testing::U8Path(path), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto db = Db::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  auto found = (*db)->ActiveCredential(Sha256Hex("kvc_made-on-linux"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->tenant, "acme");
  EXPECT_EQ((*found)->scopes, (std::vector<std::string>{"content:read", "content:write"}));
  auto other = (*db)->ActiveCredential(Sha256Hex("kvc_made-on-linuX"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto page = (*db)->Template("acme", "/首页.tpl");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value_or(""), "<h1>{{ title }}</h1>\n");
}

// Reads run on pooled connections beside the writer: each sees every write
// made before it began (never an older snapshot), while others read at once.
TEST_F(DbFile, ReadsBesideWritesSeeEveryEarlierWrite) {
  auto opened = Db::Open(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Db& db = **opened;
  ASSERT_TRUE(db.SetSetting("n", "0"));
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const int before = written;
        auto v = db.Setting("n");
        if (!v || !*v) {
          ++failed;
        } else if (std::stoi(**v) < before) {
          ++stale;
        }
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(db.SetSetting("n", std::to_string(i)));
    written = i;
    EXPECT_EQ(db.Setting("n").value_or(std::nullopt), std::to_string(i));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stale, 0);
}

TEST(DbSettings, OnMeansTrueOneOnOrYesInAnyCase) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db);
  EXPECT_FALSE((*db)->SettingOn("flag"));
  for (const char* on : {"true", "TRUE", "1", "on", "Yes"}) {
    ASSERT_TRUE((*db)->SetSetting("flag", on));
    EXPECT_TRUE((*db)->SettingOn("flag")) << on;
  }
  for (const char* off : {"false", "0", "", "enabled"}) {
    ASSERT_TRUE((*db)->SetSetting("flag", off));
    EXPECT_FALSE((*db)->SettingOn("flag")) << off;
  }
}

}  // namespace
}  // namespace korvi::dev
