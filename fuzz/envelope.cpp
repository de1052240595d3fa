// The content service's reply readers: the envelope, the id of a created
// tag, the data as a tool result, and the detail paths set on the data. Any
// body is read or refused with a reason; the data stays readable JSON.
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

// Checks rewritten data: it still writes as JSON that reads back.
void CheckRewrite(const korvi::content::Data& data, const char* what, std::string_view input) {
  if (!data) return;
  if (auto v = korvi::json::Parse(korvi::json::Write(*data)); !v)
    Fail(std::string(what) + " made the data unreadable: " + v.error().message, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  namespace content = korvi::content;

  auto env = content::ReadEnvelope(body);
  if (!env && env.error().message.empty()) Fail("an envelope refused without a reason", body);
  if (env) {
    content::Data tag = env->data;
    if (auto id = content::ReadTagId(std::move(tag)); !id && id.error().message.empty())
      Fail("a tag reply refused without a reason", body);
    content::Data list = env->data;
    content::AddListDetailPaths(list);
    CheckRewrite(list, "the list rewriting", body);
    content::Data record = env->data;
    content::AddDetailPath(record, "a/b?c");
    CheckRewrite(record, "the record rewriting", body);
    if (env->data) (void)content::FindSlug(*env->data, "news");
    (void)content::DataResult(std::move(env->data));
  }
  if (auto r = content::JsonResult(body); !r && r.error().message.empty())
    Fail("data refused without a reason", body);
  return 0;
}
