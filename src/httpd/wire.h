// What the two halves of the HTTP server share (parse.cpp reads
// requests and writes reply heads with Beast's parser and serializer;
// server.cpp runs connections on Asio): a reader of requests from bytes
// and the text of a reply's head, with no Boost type in sight.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/server.h"

namespace korvi::httpd {

// One step of reading a request.
struct Step {
  enum Kind {
    kMore,  // more bytes are needed
    kHead,  // the head is read (Head), the body not yet
    kDone,  // the request is read whole (Take)
    kFail,  // refused with `status`: the connection ends
  } kind = kMore;
  int status = 0;
  std::string why;
};

// Reads one request after another from the bytes of one connection. The
// lines of a head are checked as they come (length, count, folding); the
// head and body are Beast's; the framing headers are checked strictly once
// the head is read.
class RequestReader {
 public:
  explicit RequestReader(const Limits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads from `data`, which starts where the last call's `used` bytes
  // ended; the bytes not used must be given again.
  Step Put(std::string_view data, std::size_t& used);
  bool Started() const;   // a byte of the next request has come
  bool HeadDone() const;  // its head is read
  unsigned Version() const;
  bool KeepAlive() const;
  bool ExpectsContinue() const;  // asks for "100 Continue" and has a body to come
  Request& Head();
  // The request read whole; the reader is ready for the next.
  Request Take();
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A reply's status line and header fields, with Content-Length `length`,
// or chunked (HTTP/1.1) when there is none.
std::string HeadText(const Response& r, unsigned version, bool keepAlive,
                     std::optional<std::size_t> length);

}  // namespace korvi::httpd
