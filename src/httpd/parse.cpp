// Reading requests and writing reply heads with Beast's parser and
// serializer (see wire.h), and ServeBytes, the request path without a
// network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "httpd/boost.h"
#include "httpd/wire.h"

namespace korvi::httpd {
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

Step Fail(int status, std::string why) { return {Step::kFail, status, std::move(why)}; }
// A step of `kind` with no status or reason; a default `Step` is `kMore`, which the `{}` returns
// below rely on.
Step Of(Step::Kind kind) { return {kind, 0, {}}; }

}  // namespace

// Reads requests from the bytes a connection gives: the lines of a head
// are checked as they come (length, count, folding), the head and body are
// Beast's, and the framing headers are checked once the head is read.
struct RequestReader::Impl {
  explicit Impl(const Limits& limits) : limits_(limits) {}

  bool Started() const { return parser_.has_value(); }
  bool HeadDone() const { return parser_ && parser_->is_header_done(); }
  // With no request begun, the version is taken as 1.1.
  unsigned Version() const { return parser_ ? parser_->get().version() : 11; }
  bool KeepAlive() const { return parser_ && parser_->get().keep_alive(); }
  bool ExpectsContinue() const {
    // False once the parser is done, because no body is left to invite.
    return parser_ && beast::iequals(parser_->get()[bh::field::expect], "100-continue") &&
           !parser_->is_done();
  }
  Request& Head() { return head_; }

  // The request read whole; the reader is ready for the next.
  Request Take() {
    Request r = std::move(head_);
    // Only the body is taken from the parser; the head was copied into `head_` by `CheckHead`.
    // `Reset` then drops the parser so the next `Put` starts a fresh one.
    r.body = parser_->release().body();
    Reset();
    return r;
  }
  void Reset() {
    parser_.reset();
    head_ = Request();
    scan_ = lineStart_ = lines_ = 0;
    headRead_ = false;
  }

  Step Put(std::string_view in, std::size_t& used) {
    used = 0;
    // Empty input with nothing begun creates no parser, so `Started` stays false between requests.
    if (in.empty() && !parser_) return {};
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes + 4));
      parser_->body_limit(static_cast<std::uint64_t>(limits_.body));
    }
    // `Scan` resumes at `scan_`, an offset into `in`. That offset stays valid only while the
    // head's bytes are given again from the same start, which holds because `Put` reports nothing
    // used before Beast has taken the head.
    if (!parser_->is_header_done()) {
      Step s = Scan(in);
      // `kDone` from `Scan` only means the empty line was seen; Beast still parses the head below.
      if (s.kind != Step::kDone) return s;
    }
    for (;;) {
      // `kHead` is reported once per request, before any body byte is put, so `Admit` can refuse
      // before the body is read; `headRead_` keeps it from repeating on the next call.
      if (parser_->is_header_done() && !headRead_) {
        headRead_ = true;
        return CheckHead();
      }
      // A request with no body is already done on the call after `kHead`.
      if (parser_->is_done()) {
        headRead_ = false;
        return Of(Step::kDone);
      }
      if (used == in.size()) return {};
      beast::error_code ec;
      const std::size_t n =
          parser_->put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
      used += n;
      // Beast has taken what it could; the caller must come back with more bytes.
      if (ec == bh::error::need_more) return {};
      if (ec == bh::error::body_limit) return Fail(413, "Payload Too Large");
      if (ec == bh::error::header_limit) return Fail(431, "Request Header Fields Too Large");
      if (ec) return Fail(400, "Bad Request: " + ec.message());
      // Beast took nothing because the head is still incomplete; wait for more bytes rather than
      // looping.
      if (n == 0 && !parser_->is_header_done()) return {};
    }
  }

  // The head's lines so far; kDone once the whole head is held and sound.
  Step Scan(std::string_view in) {
    const char* d = in.data();
    const std::size_t size = in.size();
    for (; scan_ < size; ++scan_) {
      const char c = d[scan_];
      // A line that begins with a space or tab after the request line continues the previous line,
      // and that is refused.
      if (scan_ == lineStart_ && lines_ > 0 && (c == ' ' || c == '\t')) {
        return Fail(400, "Bad Request: folded header line");
      }
      if (c != '\n') continue;
      const std::size_t len = scan_ - lineStart_;
      // A bare LF or a CR LF on its own ends the head. For "Host: a\r\n\r\n", `lineStart_` lands
      // on the second '\r', and at its '\n' `len` is 1.
      if (len == 0 || (len == 1 && d[scan_ - 1] == '\r')) {
        ++scan_;
        return Of(Step::kDone);  // the empty line that ends the head
      }
      if (len > limits_.lineBytes) return TooLong();
      // `lines_` counts the request line too, hence the +1. With `headerLines` 100, the request
      // line and 100 fields pass, and the 102nd line fails.
      if (++lines_ > limits_.headerLines + 1) {
        return Fail(431, "Request Header Fields Too Large");
      }
      lineStart_ = scan_ + 1;
    }
    // The unfinished last line and the whole head so far are checked too, so an endless line fails
    // without waiting for its newline.
    if (size - lineStart_ > limits_.lineBytes || size > limits_.headerBytes) return TooLong();
    return {};
  }
  Step TooLong() const {
    // Nothing has ended yet only while the request line is still being read, so that case is the
    // URI.
    return lines_ == 0 ? Fail(414, "URI Too Long") : Fail(431, "Request Header Fields Too Large");
  }

  // The framing headers, strictly; then the head for the handler.
  Step CheckHead() {
    const auto& m = parser_->get();
    const std::size_t hosts = m.count(bh::field::host);
    // HTTP/1.0 may leave out Host; 1.1 needs exactly one, and more than one is refused in either.
    if (hosts > 1 || (hosts == 0 && m.version() >= 11)) {
      return Fail(400, "Bad Request: exactly one Host header is required");
    }
    const std::size_t codings = m.count(bh::field::transfer_encoding);
    if (codings > 0) {
      const auto te = m[bh::field::transfer_encoding];
      // Only a single "chunked" is accepted, and only on 1.1.
      if (codings > 1 || m.version() < 11 || !beast::iequals(te, "chunked")) {
        return Fail(400, "Bad Request: unsupported transfer coding");
      }
    }
    head_.method = std::string(m.method_string());
    head_.target = std::string(m.target());
    head_.headers.reserve(16);
    // Fields are copied in the order sent, with duplicates kept.
    for (const auto& f : m) head_.headers.emplace_back(f.name_string(), f.value());
    return Of(Step::kHead);
  }

  const Limits& limits_;
  std::optional<bh::request_parser<bh::string_body>> parser_;
  Request head_;
  bool headRead_ = false;
  std::size_t scan_ = 0, lineStart_ = 0, lines_ = 0;
};

RequestReader::RequestReader(const Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;
Step RequestReader::Put(std::string_view data, std::size_t& used) { return impl_->Put(data, used); }
bool RequestReader::Started() const { return impl_->Started(); }
bool RequestReader::HeadDone() const { return impl_->HeadDone(); }
unsigned RequestReader::Version() const { return impl_->Version(); }
bool RequestReader::KeepAlive() const { return impl_->KeepAlive(); }
bool RequestReader::ExpectsContinue() const { return impl_->ExpectsContinue(); }
Request& RequestReader::Head() { return impl_->Head(); }
Request RequestReader::Take() { return impl_->Take(); }
void RequestReader::Reset() { impl_->Reset(); }

std::string HeadText(const Response& r, unsigned version, bool keepAlive,
                     std::optional<std::size_t> length) {
  // Written straight (the fields are ours and known to be sound); the
  // reason phrase is Beast's.
  const auto reason = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(r.status)));
  std::string h;
  h.reserve(256);
  h += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  h += std::to_string(r.status);
  h += ' ';
  h.append(reason.data(), reason.size());
  h += "\r\n";
  auto field = [&h](std::string_view k, std::string_view v) {
    h.append(k);
    h += ": ";
    h.append(v);
    h += "\r\n";
  };
  for (const auto& [k, v] : r.headers) field(k, v);
  // A known length is sent as Content-Length; otherwise 1.1 uses chunked. An HTTP/1.0 reply
  // without a length gets neither, so its end is the close.
  if (length) {
    field("Content-Length", std::to_string(*length));
  } else if (version >= 11) {
    field("Transfer-Encoding", "chunked");
  }
  // 1.1 keeps connections alive by default and 1.0 closes them, so only a departure from the
  // version's default is written.
  if (!keepAlive) {
    field("Connection", "close");
  } else if (version < 11) {
    field("Connection", "keep-alive");
  }
  h += "\r\n";
  return h;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first field with a matching name wins when the name is sent more than once.
    if (beast::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

// The answer of ServeBytes: what comes back, awaited by the caller.
class HeldAnswer final : public Answer {
 public:
  void Reply(Response r) override {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  }
  // A stream is recorded as its head alone; the tick and ping go unused.
  void Open(Response head, std::chrono::milliseconds, std::string,
            std::function<void(bool)> ended) override {
    {
      std::lock_guard lock(mu_);
      reply_ = std::move(head);
      stream_ = true;
      done_ = true;
    }
    cv_.notify_all();
    // `ended` runs at once with true, so the handler sees its client as gone; later `Send` and
    // `End` calls are dropped.
    if (ended) ended(true);  // its client leaves at once
  }
  void Send(std::string) override {}
  void End() override {}
  ~HeldAnswer() override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::optional<Response> Wait(bool& stream) {
    std::unique_lock lock(mu_);
    // Waits at most 10 s. A handler that never answers leaves `reply_` empty, and `ServeBytes`
    // then returns what it has so far.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
    stream = stream_;
    return std::move(reply_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stream_ = false;
  std::optional<Response> reply_;
};

}  // namespace

std::string ServeBytes(Handler& handler, std::string_view bytes, const Limits& limits) {
  RequestReader reader(limits);
  std::string_view rest = bytes;
  std::string out;
  auto put = [&](Response r, bool keepAlive) {
    // The reply is always framed by its body's length; the returned flag says whether the
    // connection goes on.
    out += HeadText(r, reader.Version(), keepAlive && !r.close, r.body.size());
    out += r.body;
    return keepAlive && !r.close;
  };
  for (;;) {
    std::size_t used = 0;
    Step s = reader.Put(rest, used);
    rest.remove_prefix(used);
    // The input ended mid-request; only the replies finished so far are returned.
    if (s.kind == Step::kMore) return out;
    if (s.kind == Step::kFail) {
      put(handler.Refusal(s.status, s.why), false);
      return out;
    }
    if (s.kind == Step::kHead) {
      if (auto refusal = handler.Admit(reader.Head())) {
        put(std::move(*refusal), false);
        return out;
      }
      // The head was admitted; the loop goes on to read the body.
      continue;
    }
    // Read before `Take`, which resets the parser and would make `KeepAlive` false.
    const bool keepAlive = reader.KeepAlive();
    auto answer = std::make_shared<HeldAnswer>();
    handler.Serve(reader.Take(), answer);
    bool stream = false;
    auto reply = answer->Wait(stream);
    if (!reply) return out;
    if (stream) {
      // A stream gets a 1.1 chunked head with "Connection: close" and no chunks, as if its client
      // left.
      out += HeadText(*reply, 11, false, std::nullopt);
      return out;
    }
    // A reply that ends the connection stops the loop, and any bytes after it are never read.
    if (!put(std::move(*reply), keepAlive)) return out;
  }
}

}  // namespace korvi::httpd
