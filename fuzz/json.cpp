// The JSON reader: any input either fails with a message or gives a value
// that writes and reads back to the same value; accept/reject and the value
// agree with an independent reader except where our reader is documented to
// differ (unpaired surrogate escapes read as U+FFFD, numbers beyond 64 bits
// or the double range, nesting beyond 1,000, a leading byte-order mark). The
// envelope read straight from a message line agrees with the members of the
// object that the message reader builds.
#include "json/json.h"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"

namespace {

using korvi::json::Value;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool AllFinite(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!AllFinite(e)) return false;
    }
  }
  return true;
}

// An escape of a UTF-16 surrogate ("\ud8.." to "\udf..").
bool HasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      const char c = s[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

Value FromReference(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Value a = Value::array();
      for (auto x : e.get_array().value_unsafe()) a.push_back(FromReference(x));
      return a;
    }
    case simdjson::dom::element_type::OBJECT: {
      Value o = Value::object();
      for (auto field : e.get_object().value_unsafe())
        o[std::string(field.key)] = FromReference(field.value);  // the last one wins
      return o;
    }
    case simdjson::dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case simdjson::dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

// The envelope, when the line gives one, against the full object.
void CheckEnvelope(std::string_view text) {
  auto e = korvi::mcp::rpc::ReadEnvelope(text);
  if (!e) return;
  auto full = korvi::json::ParseMessage(text);
  if (!full || !full->is_object()) Fail("an envelope from a line that is no object", text);
  const Value& v = *full;
  auto has = [&](const char* k) { return v.contains(k); };
  bool same = e->hasId == has("id") && e->hasJsonrpc == has("jsonrpc") &&
              e->jsonrpcValid == (has("jsonrpc") && v["jsonrpc"] == "2.0") &&
              e->hasMethod == has("method") &&
              e->methodIsString == (has("method") && v["method"].is_string()) &&
              e->hasParams == has("params") && e->hasResult == (has("result") || has("error"));
  if (same && has("id")) {
    const Value& id = v["id"];
    same = e->id == (id.is_string() || id.is_number_integer() ? korvi::json::Write(id) : "");
  }
  if (same && e->methodIsString) same = e->method == v["method"].get_ref<const std::string&>();
  if (same && e->hasParams) same = e->params == v["params"];
  if (!same) Fail("the envelope differs from the full object", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(text);
  auto ours = korvi::json::Parse(text);
  if (ours) {
    if (ours->is_discarded()) Fail("a parsed value is discarded", text);
    if (AllFinite(*ours)) {
      const std::string written = korvi::json::Write(*ours);
      auto again = korvi::json::Parse(written);
      if (!again)
        Fail(("written value does not read back: " + again.error().message).c_str(), text);
      if (*again != *ours) Fail("written value reads back different", text);
    }
  } else if (ours.error().message.empty()) {
    Fail("a refusal without a reason", text);
  }

  // The reference reader.
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element ref;
  const auto err = parser.parse(padded).get(ref);
  if (text.starts_with("\xEF\xBB\xBF") || korvi::json::NestingExceeds(text)) return 0;
  if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) return 0;
  if (err != simdjson::SUCCESS && ours && HasSurrogateEscape(text)) return 0;
  if ((err == simdjson::SUCCESS) != ours.has_value()) {
    const std::string what = std::string("readers disagree: ours ") +
                             (ours ? "accepts" : "refuses (" + ours.error().message + ")") +
                             ", reference " + simdjson::error_message(err);
    Fail(what.c_str(), text);
  }
  if (ours && !HasSurrogateEscape(text) && FromReference(ref) != *ours)
    Fail("readers read different values", text);
  return 0;
}
