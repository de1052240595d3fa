// Shared by the two halves of the HTTP transport: the checks a request
// passes before any method runs (http_checks.cpp) and the server itself
// (http_transport.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::mcp::http {

// The host name of a Host header or of an origin's authority, without the
// port and without the brackets of an IPv6 address, in lower case.
std::string HostName(std::string_view authority);

// Whether an Accept header lists the media type `type` ("application/json"),
// directly or through a wildcard ("application/*", "*/*").
bool Accepts(std::string_view accept, std::string_view type);

// Whether a Content-Type header names application/json (parameters such as
// charset are allowed).
bool IsJson(std::string_view contentType);

// Whether two strings are equal ignoring the case of ASCII letters.
bool SameAscii(std::string_view a, std::string_view b);

// Compares two secrets in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

// The value of an Mcp-Name header: as it stands, or decoded from the
// "=?base64?...?=" form; nothing when it holds characters a header value may
// not, or the encoded form does not decode.
std::optional<std::string> HeaderValue(std::string_view raw);

// `bytes` random bytes from the system's source, as lower-case hex.
std::string RandomHex(std::size_t bytes);

// The body of an error answered outside any request: a JSON-RPC error with
// no id (none was read).
std::string ErrorBody(int code, const std::string& message);

}  // namespace korvi::mcp::http
