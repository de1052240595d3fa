// The editor service's reply readers: the first JSON value of a body, the
// error excerpt, member-name matching and base names. Any body gives a
// value that is a prefix of the body's rest, or a reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "editor/client.h"
#include "json/json.h"
#include "json/members.h"

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  namespace editor = korvi::editor;

  auto first = editor::FirstValue(body);
  if (first) {
    // A view into the body, after its leading white space.
    if (first->empty()) Fail("an empty first value", body);
    if (first->data() < body.data() || first->data() + first->size() > body.data() + body.size())
      Fail("the first value is not inside the body", body);
    // Read again on its own, the value is the whole text.
    auto again = editor::FirstValue(*first);
    if (!again || *again != *first) Fail("the first value reads differently alone", body);
  } else if (first.error().message.empty()) {
    Fail("a body refused without a reason", body);
  }

  const std::string excerpt = editor::ReadErrBody(body);
  if (excerpt.size() > 512) Fail("the error excerpt is longer than 512 bytes", body);

  const std::size_t half = body.size() / 2;
  (void)korvi::json::NameMatches(body.substr(0, half), body.substr(half));
  (void)korvi::json::NameMatches(body, "token");
  const std::string base = editor::BaseName(body);
  if (!body.empty() && base.empty()) Fail("an empty base name", body);
  return 0;
}
