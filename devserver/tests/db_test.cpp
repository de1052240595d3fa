#include "db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace korvi::dev {
namespace {

class DbFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devserver-db-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/dev.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(DbFile, MigratesOnceAndKeepsDataAcrossOpens) {
  {
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 2);
    ASSERT_TRUE((*db)->SetSetting("k", "v"));
  }
  auto again = Db::Open(path_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->SchemaVersion().value_or(-1), 2);
  EXPECT_EQ((*again)->Setting("k").value_or(std::nullopt), "v");
}

TEST_F(DbFile, RefusesADatabaseFromANewerProgram) {
  ASSERT_TRUE(Db::Open(path_));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 9", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = Db::Open(path_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "migrate " + path_ + ": schema version 9 is newer than this program (2)");
}

TEST_F(DbFile, UnopenablePathIsReportedWithTheOperation) {
  auto db = Db::Open(dir_ + "/missing/dir/dev.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "open " + dir_ + "/missing/dir/dev.db: unable to open database file");
}

// Reads run on pooled connections beside the writer: each sees every write
// made before it began (never an older snapshot), while others read at once.
TEST_F(DbFile, ReadsBesideWritesSeeEveryEarlierWrite) {
  auto opened = Db::Open(path_);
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
