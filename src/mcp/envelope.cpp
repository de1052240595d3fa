// The envelope of a JSON-RPC message: the members the layer reads (jsonrpc,
// id, method, params, and whether it is a reply), straight from the line in
// the common case, through the full reader otherwise; and the elements of a
// batch, each left as its own text to be read as a line is.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/members.h"
#include "mcp/jsonrpc.h"

namespace korvi::mcp::rpc {
namespace {

// One member of the envelope, the last of equal names winning.
bool EnvelopeMember(std::string_view key, json::MemberValue& value, Message& e) {
  const bool string = value.IsString();
  if (key == "jsonrpc" && string) {
    e.hasJsonrpc = true;
    std::string v;
    if (!value.String(v)) return false;
    e.jsonrpcValid = v == "2.0";
    return true;
  }
  if (key == "method" && string) {
    e.hasMethod = e.methodIsString = true;
    e.method.clear();
    return value.String(e.method);
  }
  if (key == "id" && string) {
    e.hasId = true;
    std::string v;
    if (!value.String(v)) return false;
    e.id.clear();
    json::AppendQuoted(e.id, v);
    return true;
  }
  json::Value v;
  if (!value.Read(v)) return false;
  if (key == "params") {
    e.hasParams = true;
    e.params = std::move(v);
  } else if (key == "id") {
    // An integer is echoed as written anew; anything else (a fraction, a
    // number beyond 64 bits) is left to the full reader.
    if (v.is_number_float()) return false;
    e.hasId = true;
    e.id = v.is_number_integer() ? json::Write(v) : std::string();
  } else if (key == "jsonrpc") {
    e.hasJsonrpc = true;
    e.jsonrpcValid = false;
  } else if (key == "method") {
    e.hasMethod = true;
    e.methodIsString = false;
  } else if (key == "result" || key == "error") {
    e.hasResult = true;
  }
  return true;
}

// An integer as JSON text: an optional minus and digits only.
bool IsIntegerText(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The JSON text of a request id as sent, or nothing when the id is neither
// a string nor an integer. An integer beyond 64 bits keeps its digits.
std::optional<std::string> IdText(const json::Value& id, std::string_view line) {
  if (id.is_string() || id.is_number_integer()) return json::Write(id);
  if (id.is_number_float()) {
    auto raw = json::RawNumberMember(line, "id");
    if (raw && IsIntegerText(*raw)) return *raw;
  }
  return std::nullopt;
}

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlankByte(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

bool IsBatch(std::string_view text) { return SkipBlanks(text).starts_with('['); }

std::expected<std::vector<std::string_view>, Error> ReadBatch(std::string_view text) {
  // The whole batch is read first, so that a malformed one is refused as a
  // whole; then each element is cut out of the text (which is now known to
  // be well-formed) to be read on its own.
  auto parsed = json::ParseMessage(text);
  if (!parsed) return std::unexpected(Error{kParseError, parsed.error().message, {}});
  if (!parsed->is_array()) {
    return std::unexpected(Error{kInvalidRequest, "invalid request: not a JSON array", {}});
  }
  std::vector<std::string_view> elements;
  elements.reserve(parsed->size());
  std::string_view rest = SkipBlanks(text).substr(1);  // after "["
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    std::string_view element = json::FirstValueText(rest);
    elements.push_back(element);
    rest = SkipBlanks(rest.substr(element.data() + element.size() - rest.data()));
    if (rest.starts_with(',')) rest.remove_prefix(1);
  }
  return elements;
}

std::optional<Message> ReadEnvelope(std::string_view line) {
  Message e;
  // params may nest as deep as any value, one level below the envelope.
  const bool ok = json::ReadMembers(line, json::kMaxDepth + 16,
                                    [&e](std::string_view key, json::MemberValue& value) {
                                      return EnvelopeMember(key, value, e);
                                    });
  if (!ok) return std::nullopt;
  return e;
}

std::expected<Message, Error> ReadMessage(std::string_view line) {
  if (auto e = ReadEnvelope(line)) return std::move(*e);
  auto parsed = json::ParseMessage(line);
  if (!parsed) return std::unexpected(Error{kParseError, parsed.error().message, {}});
  json::Value& msg = *parsed;
  if (msg.is_array()) {
    return std::unexpected(Error{kInvalidRequest, "batch requests are not supported", {}});
  }
  if (!msg.is_object()) {
    return std::unexpected(Error{kInvalidRequest, "invalid request: not a JSON object", {}});
  }
  Message e;
  if (auto id = msg.find("id"); id != msg.end()) {
    e.hasId = true;
    e.id = IdText(*id, line).value_or("");
  }
  if (auto jr = msg.find("jsonrpc"); jr != msg.end()) {
    e.hasJsonrpc = true;
    e.jsonrpcValid = *jr == "2.0";
  }
  if (auto m = msg.find("method"); m != msg.end()) {
    e.hasMethod = true;
    e.methodIsString = m->is_string();
    if (e.methodIsString) e.method = std::move(m->get_ref<std::string&>());
  }
  if (auto p = msg.find("params"); p != msg.end()) {
    e.hasParams = true;
    e.params = std::move(*p);
  }
  e.hasResult = msg.contains("result") || msg.contains("error");
  return e;
}

}  // namespace korvi::mcp::rpc
