// The configuration loader: any file loads or fails with a reason, and what
// loads, saved and loaded again, gives the same settings.
#include "config/config.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "scratch.h"

namespace {

// Prints the reason with the input and aborts, so the fuzzer saves the input.
[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvi::config::Config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Fixed paths in the scratch directory, computed once; each input overwrites in.json.
  static const std::string in = korvi::fuzz::ScratchDir() + "/in.json";
  static const std::string out = korvi::fuzz::ScratchDir() + "/out.json";
  {
    // Truncation keeps a longer earlier input from leaving a tail, and the inner scope closes the
    // stream before the loader reads the file.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto first = Config::LoadConfig(in);
  if (!first) {
    // A refusal must begin with the loader's fixed prefix naming this input path; any other
    // wording aborts.
    if (!first.error().message.starts_with("解析配置文件 " + in + " 失败："))
      Fail("a refusal in another form: " + first.error().message, text);
    return 0;
  }
  ::unlink(out.c_str());
  (*first)->SetPath(out);
  if (auto saved = (*first)->Save(); !saved) Fail("saving failed: " + saved.error().message, text);
  auto second = Config::LoadConfig(out);
  if (!second) Fail("the saved file does not load: " + second.error().message, text);
  // Seven settings fields are compared between the first load and the reload of the saved copy.
  const auto a = (*first)->Get(), b = (*second)->Get();
  if (a.TemplateDir != b.TemplateDir || a.ServerURL != b.ServerURL || a.Username != b.Username ||
      a.Password != b.Password || a.EditorPath != b.EditorPath || a.Extensions != b.Extensions ||
      a.MaxUpload != b.MaxUpload)
    Fail("the settings changed on the way through the file", text);
  return 0;
}
