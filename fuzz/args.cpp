// Tool arguments: validation against a record's schema and decoding into
// the record. Arguments that validate either decode or fail with a reason;
// a decoded record written back validates and decodes to the same record.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/record.h"
#include "mcp/validate.h"

namespace {

// Fields of the record that Input embeds; "when" is optional, so an absent value stays apart from
// zero.
struct Inner {
  std::string name;
  std::optional<std::int64_t> when;
};

// The decoding target: its fields are named in InputRecord, where only "path" is required and the
// others keep these defaults when absent.
struct Input {
  std::string path;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  korvi::mcp::AnyValue data;
  Inner inner;
};

// A null value and no value are the same: neither is written.
bool Same(const Input& a, const Input& b) {
  // Null data and absent data count as equal, so the two values are compared only when both sides
  // hold non-null data.
  const bool aData = a.data && !a.data->is_null(), bData = b.data && !b.data->is_null();
  return a.path == b.path && a.flag == b.flag && a.count == b.count && a.tags == b.tags &&
         aData == bData && (!aData || *a.data == *b.data) && a.inner.name == b.inner.name &&
         a.inner.when == b.inner.when;
}

// Recurses through arrays and objects and returns false as soon as any floating-point number is
// NaN or infinite; integers and other scalars pass.
bool AllFinite(const korvi::json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!AllFinite(e)) return false;
    }
  }
  return true;
}

const korvi::mcp::Record<Input>& InputRecord() {
  using korvi::mcp::kOptional;
  using korvi::mcp::kRequired;
  // Both records are built once, on first use, and shared by every later input; the inner record's
  // fields reach Input through Embed.
  static const auto inner = korvi::mcp::Record<Inner>()
                                .Field("name", &Inner::name, kOptional, "名称")
                                .Field("when", &Inner::when, kOptional, "");
  static const auto rec = korvi::mcp::Record<Input>()
                              .Field("path", &Input::path, kRequired, "路径")
                              .Field("flag", &Input::flag, kOptional, "")
                              .Field("count", &Input::count, kOptional, "")
                              .Field("tags", &Input::tags, kOptional, "")
                              .Field("data", &Input::data, kOptional, "")
                              .Embed(&Input::inner, inner);
  return rec;
}

// Prints the reason and the whole input, then aborts so the fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = korvi::json::Parse(text);
  if (!args) return 0;
  const auto& rec = InputRecord();
  // The schema depends only on the record, so it is computed once.
  static const korvi::json::Ordered schema = rec.Schema();
  auto valid = korvi::mcp::Validate(schema, *args);
  if (!valid) {
    // Every validation refusal must start with "validating "; any other message aborts.
    if (!valid.error().message.starts_with("validating "))
      Fail("a refusal without the validating prefix: " + valid.error().message, text);
    return 0;
  }
  // Arguments that pass the schema may still fail to decode, but the failure must carry a message.
  auto decoded = rec.Decode(*args);
  if (!decoded) {
    if (decoded.error().message.empty()) Fail("a decoding failure without a reason", text);
    return 0;
  }
  if (!AllFinite(*args)) return 0;  // written as null
  // Written back, the record validates and decodes to itself.
  const korvi::json::Ordered written = rec.Encode(*decoded);
  // The encoded record goes through text and back, so writing and parsing are both exercised.
  auto reread = korvi::json::Parse(korvi::json::Write(written));
  if (!reread) Fail("the written record does not read: " + reread.error().message, text);
  if (auto again = korvi::mcp::Validate(schema, *reread); !again)
    Fail("the written record does not validate: " + again.error().message, text);
  auto twice = rec.Decode(*reread);
  if (!twice) Fail("the written record does not decode: " + twice.error().message, text);
  // Same treats null and absent data as one, so a null that vanishes on the way back is no change.
  if (!Same(*twice, *decoded)) Fail("the record changed on the way back", text);
  return 0;
}
