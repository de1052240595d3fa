// The content service's reply readers: the envelope, the id of a created
// tag, the data as a tool result, and the detail-path rewriting. Any body is
// read or refused with a reason; the rewriting keeps valid JSON valid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/client.h"
#include "json/json.h"

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// Checks a rewritten data text: valid JSON whenever the data was.
void CheckRewrite(std::string_view data, const std::string& rewritten, const char* what) {
  if (!korvi::json::Parse(data)) return;
  if (auto v = korvi::json::Parse(rewritten); !v)
    Fail(std::string(what) + " made valid data invalid: " + v.error().message, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  namespace content = korvi::content;

  auto env = content::readEnvelope(body);
  if (!env && env.error().message.empty()) Fail("an envelope refused without a reason", body);
  const std::string_view data = env ? std::string_view(env->data) : body;

  if (auto id = content::readTagID(data); !id && id.error().message.empty())
    Fail("a tag reply refused without a reason", data);
  if (auto r = content::jsonResult(data); !r && r.error().message.empty())
    Fail("data refused without a reason", data);
  const std::string text(data);
  CheckRewrite(data, content::withListDetailPath(text), "the list rewriting");
  CheckRewrite(data, content::withDetailPath(text, "a/b?c"), "the record rewriting");
  if (auto v = korvi::json::Parse(data)) (void)content::findSlug(*v, "news");
  return 0;
}
