// What the two HTTP exchanges share: the request checks and the one entry
// point that each platform's exchange defines (curl_posix.cpp over libcurl,
// winhttp_win32.cpp over WinHTTP). Internal to http/.
// Thread-safety: pure functions; Send may run from many threads at once.
#pragma once

#include <chrono>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "http/http.h"

namespace korvi::http::internal {

// Runs one exchange with the whole-exchange time-out; the failures read as
// Client::Do describes.
Result<Response> Send(const Request& req, std::chrono::milliseconds timeout,
                      const CancelToken& cancel);

// A method or header name: one or more token characters (RFC 9110).
bool IsToken(std::string_view s);
// A header value that cannot split the request: no CR, LF or NUL.
bool IsFieldValue(std::string_view s);
// ASCII case-insensitive equality of header names.
bool EqualsFold(std::string_view a, std::string_view b);

}  // namespace korvi::http::internal
