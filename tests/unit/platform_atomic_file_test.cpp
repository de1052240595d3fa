// Replacing a file in one step: the new content appears whole at commit,
// nothing is left behind by a failure or an abandoned write, and errors name
// the path the caller shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "portable.h"

namespace korvi::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::MakeTempDir("korvi-atomic-");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names in the directory, sorted.
  std::string Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
  }

  std::string dir;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetWhole) {
  const std::string target = dir + "/a.tpl";
  { std::ofstream(target) << "old text"; }
  auto f = AtomicFile::Create(target, "/a.tpl");
  ASSERT_TRUE(f) << f.error().message;
  // A long text (written in several pieces) keeps every byte in its place.
  std::string text((1 << 20) + 7, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(f->Write("new "));
  ASSERT_TRUE(f->Write(text));
  EXPECT_EQ(Slurp(target), "old text");  // nothing shows before the commit
  ASSERT_TRUE(f->Chmod(0640));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Slurp(target), "new " + text);
  if (testing::kPosix) {
    EXPECT_EQ(testing::ModeOf(target), 0640u);
  }
  EXPECT_EQ(Names(), "a.tpl;");
}

TEST_F(AtomicFileTest, NewFileIsPrivateUntilChmod) {
  const std::string target = dir + "/cfg.json";
  auto f = AtomicFile::Create(target, target);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Slurp(target), "");
  if (testing::kPosix) {
    EXPECT_EQ(testing::ModeOf(target), 0600u);
  }
}

TEST_F(AtomicFileTest, AbandonedWriteLeavesNothingBehind) {
  const std::string target = dir + "/b.css";
  { std::ofstream(target) << "keep"; }
  {
    auto f = AtomicFile::Create(target, "/b.css");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("lost"));
    // The temporary file is hidden and stands beside the target.
    EXPECT_EQ(Names().rfind(".b.css.tmp-", 0), 0u) << Names();
    AtomicFile moved = std::move(*f);  // the moved-from file removes nothing
  }
  EXPECT_EQ(Slurp(target), "keep");
  EXPECT_EQ(Names(), "b.css;");
}

TEST_F(AtomicFileTest, LongNamesAreCutInTheTemporaryName) {
  const std::string name(255, 'n');
  const std::string target = dir + "/" + name;
  auto f = AtomicFile::Create(target, "/long");
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write("x"));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Slurp(target), "x");
}

TEST_F(AtomicFileTest, ErrorsNameTheShownPath) {
  auto missing = AtomicFile::Create(dir + "/no/such/dir/c.js", "/no/such/dir/c.js");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(testing::SystemError(missing.error().message,
                                   "open /no/such/dir/c.js: ", "No such file or directory"));

  // A directory in the target's place: the rename fails and the temporary
  // file goes.
  fs::create_directory(dir + "/d");
  { std::ofstream(dir + "/d/x") << "x"; }
  auto f = AtomicFile::Create(dir + "/d", "/d");
  ASSERT_TRUE(f);
  auto done = f->Commit();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.rfind("rename /d: ", 0), 0u) << done.error().message;
  EXPECT_EQ(Names(), "d;");
}

}  // namespace
}  // namespace korvi::platform
