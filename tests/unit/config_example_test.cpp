// The example configuration file that ships in share/doc/korvi-mcp names
// every setting with its built-in default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace korvi::config {
namespace {

// The example file is found relative to this source file through __FILE__. The test therefore
// reads it from the source tree, wherever the test binary runs.
const std::string kExample =
    (std::filesystem::path(__FILE__).parent_path() / "../../korvi-mcp.example.json").string();

TEST(ConfigExample, LoadsAsTheDefaults) {
  // LoadConfig returns the Config on success or an error with a message.
  auto loaded = Config::LoadConfig(kExample);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const Settings got = (*loaded)->Get();
  const Settings want = Config::NewConfig()->Get();
  // Each setting is compared one by one against a fresh NewConfig. A setting whose default changes
  // must change in the example file too.
  EXPECT_EQ(got.TemplateDir, want.TemplateDir);
  EXPECT_EQ(got.ServerURL, want.ServerURL);
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.EditorPath, want.EditorPath);
  EXPECT_EQ(got.Extensions, want.Extensions);
  EXPECT_EQ(got.MaxUpload, want.MaxUpload);
}

// A plain text search for each quoted member name. It checks only that every member is named; the
// values are checked by LoadsAsTheDefaults.
TEST(ConfigExample, NamesEverySetting) {
  std::ifstream in(kExample);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* member : {"\"templateDir\"", "\"serverUrl\"", "\"username\"", "\"password\"",
                             "\"editorPath\"", "\"extensions\"", "\"maxUpload\""}) {
    EXPECT_NE(text.str().find(member), std::string::npos) << member;
  }
}

}  // namespace
}  // namespace korvi::config
