// Configuration files with escapes that name no character: unpaired
// surrogates read as U+FFFD wherever they stand, like every other reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "portable.h"

namespace korvi::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigLoadSurrogates, UnpairedEscapesReadAsReplacementCharacter) {
  const std::string tmpl = testing::MakeTempDir("korvi-cfgs-");
  ASSERT_FALSE(tmpl.empty());
  const std::string file = tmpl + "/c.json";
  const struct {
    std::string text;
    std::string dir;
    std::vector<std::string> exts;
  } cases[] = {
      {R"({"templateDir":"\ud800"})", "\xEF\xBF\xBD", {}},
      {R"({"templateDir":"\udc00x\uDBFF"})", "\xEF\xBF\xBDx\xEF\xBF\xBD", {}},
      {R"({"templateDir":"a\ud800\u0041"})",
       "a\xEF\xBF\xBD"
       "A",
       {}},
      {R"({"templateDir":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80", {}},
      {R"({"templateDir":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", {}},
      {R"({"templateDir":"\\ud800"})", "\\ud800", {}},
      {R"({"templateDir":"\"\ud800"})", "\"\xEF\xBF\xBD", {}},
      {R"({"\ud800":1,"templateDir":"t","extensions":["\udfff","md"]})",
       "t",
       {"\xEF\xBF\xBD", "md"}},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.text;
    auto cfg = Config::LoadConfig(file);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message;
    const Settings s = (*cfg)->Get();
    EXPECT_EQ(s.TemplateDir, c.dir) << c.text;
    // Extensions are compared only when a case lists them; other cases keep the default list.
    if (!c.exts.empty()) {
      EXPECT_EQ(s.Extensions, c.exts) << c.text;
    }
  }
  std::error_code ec;
  // The error_code overload makes a failed cleanup pass silently instead of throwing.
  fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace korvi::config
