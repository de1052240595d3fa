// The one intake of every transport: a message's text read and classified
// (an error to answer, a notification, a reply, a request), with the error
// texts that each transport sends alike; Begin (jsonrpc.cpp) starts it.
#include <string>
#include <string_view>
#include <utility>

#include "mcp/jsonrpc.h"

namespace korvi::mcp::rpc {
namespace {

Incoming Invalid(Incoming in, std::string message) {
  in.kind = Incoming::Kind::kInvalid;
  in.error = Error{kInvalidRequest, std::move(message)};
  return in;
}

}  // namespace

Incoming Classify(std::string_view text) {
  Incoming in;
  auto read = ReadMessage(text);
  if (!read) {
    in.error = std::move(read.error());
    return in;
  }
  in.msg = std::move(*read);
  in.read = true;
  const Message& m = in.msg;
  if (m.hasId && m.id.empty()) return Invalid(std::move(in), "invalid request: bad id");
  if (m.hasId) in.id = m.id;
  if (!m.jsonrpcValid) return Invalid(std::move(in), "invalid request: jsonrpc must be \"2.0\"");
  if (!m.hasMethod) {
    if (m.hasId && m.hasResult) {
      in.kind = Incoming::Kind::kReply;
      return in;
    }
    return Invalid(std::move(in), "invalid request: missing method");
  }
  if (!m.methodIsString) {
    in.quiet = !m.hasId;
    return Invalid(std::move(in), "invalid request: bad method");
  }
  in.kind = m.hasId ? Incoming::Kind::kRequest : Incoming::Kind::kNotification;
  return in;
}

}  // namespace korvi::mcp::rpc
