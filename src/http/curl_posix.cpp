// The HTTP exchange over libcurl (Linux, macOS): one easy handle per request,
// driven by a multi handle of its own so that a cancellation wakes the wait
// at once. libcurl is loaded on the first request (see curl_api.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "http/curl_api.h"
#include "http/http.h"
#include "http/internal.h"

namespace korvi::http {
namespace {

using internal::EqualsFold;
using internal::IsFieldValue;
using internal::IsToken;

constexpr long kMaxRedirects = 10;
constexpr int kPollMillis = 1000;

// The loaded functions; called only after Client::Do has loaded them.
const internal::CurlApi& Api() { return **internal::Curl(); }

struct EasyDeleter {
  void operator()(CURL* h) const { Api().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Api().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Api().slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { Api().mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { Api().url_cleanup(u); }
};

// What the callbacks of one transfer write into.
struct Received {
  std::size_t maxBody = 0;
  std::string body;
  bool truncated = false;
  std::vector<Header> headers;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t len = size * n;
  const std::size_t room = received->maxBody - received->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    received->body.append(data, room);
    received->truncated = true;
    return 0;
  }
  received->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: keep only the headers of the last reply (after
    // redirects and interim replies).
    received->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  received->headers.push_back({std::string(TrimAscii(line.substr(0, colon))),
                               std::string(TrimAscii(line.substr(colon + 1)))});
  return len;
}

// Wakes the poll of one transfer from the thread that cancels it. The
// transfer clears `multi` under the lock before it frees the handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) Api().multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

class Exchange {
 public:
  Exchange(const Request& req, std::chrono::milliseconds timeout) : req_(req), timeout_(timeout) {}

  Result<Response> Run(const CancelToken& cancel);

 private:
  std::unexpected<Error> Failure(std::string_view reason) const {
    return Fail(req_.method + " " + req_.url + ": " + std::string(reason));
  }
  std::unexpected<Error> CurlFailure(CURLcode code) const {
    const std::string_view detail = TrimAscii(errbuf_);
    return Failure(detail.empty() ? std::string_view(Api().easy_strerror(code)) : detail);
  }
  Result<void> Prepare();
  Result<void> SetBody();
  Result<CURLcode> Drive(const CancelToken& cancel);
  void ReportSent() const;

  const Request& req_;
  std::chrono::milliseconds timeout_;
  Received received_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::unique_ptr<curl_mime, MimeDeleter> mime_;
  // Declared last so that it goes first: it points into the members above.
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

Result<void> Exchange::Prepare() {
  if (!IsToken(req_.method)) return Failure("invalid method \"" + req_.method + "\"");

  url_.reset(Api().url());
  easy_.reset(Api().easy_init());
  if (!url_ || !easy_) return Failure("out of memory");
  // A URL must name its scheme: libcurl would otherwise guess one. The path
  // goes out as given: "." and ".." segments are not squashed, so an id such
  // as ".." in a path segment never turns the request to another endpoint.
  if (CURLUcode rc = Api().url_set(url_.get(), CURLUPART_URL, req_.url.c_str(),
                                   CURLU_URLENCODE | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return Failure("URL rejected: " + internal::UrlErrorText(Api(), rc));
  }

  CURL* h = easy_.get();
  Api().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  Api().easy_setopt(h, CURLOPT_CURLU, url_.get());
  Api().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (Api().protocolsByName) {
    Api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    // Before 7.85 (older macOS): the bit masks, deprecated since.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Api().easy_setopt(h, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
    Api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
#pragma GCC diagnostic pop
  }
  Api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  Api().easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  Api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Api().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  Api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  Api().easy_setopt(h, CURLOPT_WRITEDATA, &received_);
  Api().easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  Api().easy_setopt(h, CURLOPT_HEADERDATA, &received_);
  received_.maxBody = req_.maxBody;

  bool hasContentType = false;
  auto append = [&](const std::string& line) {
    // Appending returns the head of the list, which changes only when the
    // list was empty; on failure the list stays as it was.
    curl_slist* head = Api().slist_append(headers_.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != headers_.get()) headers_.reset(head);
    return true;
  };
  for (const Header& hd : req_.headers) {
    if (!IsToken(hd.name) || !IsFieldValue(hd.value)) {
      return Failure("invalid header field \"" + hd.name + "\"");
    }
    const bool isContentType = EqualsFold(hd.name, "Content-Type");
    // A multipart body names its own type, with the boundary.
    if (isContentType && req_.form) continue;
    hasContentType = hasContentType || isContentType;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) {
      return Failure("out of memory");
    }
  }
  // No "Expect: 100-continue" and no content type of libcurl's own choosing.
  if (!append("Expect:")) return Failure("out of memory");
  if (!hasContentType && !req_.form && !append("Content-Type:")) return Failure("out of memory");
  Api().easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  return SetBody();
}

Result<void> Exchange::SetBody() {
  CURL* h = easy_.get();
  const std::string& m = req_.method;
  if (req_.form) {
    mime_.reset(Api().mime_init(h));
    if (!mime_) return Failure("out of memory");
    for (const Part& p : *req_.form) {
      curl_mimepart* part = Api().mime_addpart(mime_.get());
      if (part == nullptr || Api().mime_name(part, p.name.c_str()) != CURLE_OK ||
          Api().mime_data(part, p.data.data(), p.data.size()) != CURLE_OK ||
          (p.filename && Api().mime_filename(part, p.filename->c_str()) != CURLE_OK) ||
          (p.contentType && Api().mime_type(part, p.contentType->c_str()) != CURLE_OK)) {
        return Failure("building the multipart body failed");
      }
    }
    Api().easy_setopt(h, CURLOPT_MIMEPOST, mime_.get());
    if (m != "POST") Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    return {};
  }

  // POST and PUT always carry a body (Content-Length: 0 when empty); the
  // other methods only when one is given.
  const bool sendBody = req_.body.has_value() || m == "POST" || m == "PUT";
  if (!sendBody) {
    Api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (m != "GET") Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    return {};
  }
  static const char kEmpty[] = "";
  const char* data = req_.body ? req_.body->data() : kEmpty;
  const curl_off_t size = req_.body ? static_cast<curl_off_t>(req_.body->size()) : 0;
  Api().easy_setopt(h, CURLOPT_POST, 1L);
  Api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  Api().easy_setopt(h, CURLOPT_POSTFIELDS, data);
  if (m != "POST") Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  return {};
}

// Runs the transfer to its end or until `cancel` fires. Returns libcurl's
// result code, or the failure of the multi interface or the cancellation.
Result<CURLcode> Exchange::Drive(const CancelToken& cancel) {
  std::unique_ptr<CURLM, MultiDeleter> multi(Api().multi_init());
  if (!multi) return Failure("out of memory");
  if (CURLMcode mc = Api().multi_add_handle(multi.get(), easy_.get()); mc != CURLM_OK) {
    return Failure(Api().multi_strerror(mc));
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  const std::uint64_t sub = cancel.Subscribe([waker] { waker->Wake(); });

  Result<CURLcode> out = CURLE_OK;
  for (;;) {
    if (cancel.Cancelled()) {
      out = Failure("context canceled");
      break;
    }
    int running = 0;
    if (CURLMcode mc = Api().multi_perform(multi.get(), &running); mc != CURLM_OK) {
      out = Failure(Api().multi_strerror(mc));
      break;
    }
    if (req_.progress.Wanted()) ReportSent();
    if (running == 0) {
      int left = 0;
      out = CURLE_OK;
      while (CURLMsg* msg = Api().multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) out = msg->data.result;
      }
      break;
    }
    if (CURLMcode mc = Api().multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
        mc != CURLM_OK) {
      out = Failure(Api().multi_strerror(mc));
      break;
    }
  }

  cancel.Unsubscribe(sub);
  waker->Detach();
  Api().multi_remove_handle(multi.get(), easy_.get());
  return out;
}

void Exchange::ReportSent() const {
  curl_off_t sent = 0;
  curl_off_t total = -1;
  Api().easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
  Api().easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
  if (sent <= 0) return;
  std::optional<std::uint64_t> whole;
  if (total >= sent) whole = static_cast<std::uint64_t>(total);
  const auto done = static_cast<std::uint64_t>(sent);
  req_.progress.Report(done, whole,
                       "已发送 " + std::to_string(done) +
                           (whole ? " / " + std::to_string(*whole) : std::string()) + " 字节");
}

Result<Response> Exchange::Run(const CancelToken& cancel) {
  if (auto ok = Prepare(); !ok) return std::unexpected(ok.error());
  if (cancel.Cancelled()) return Failure("context canceled");

  auto code = Drive(cancel);
  if (!code) return std::unexpected(code.error());
  // A body cut at maxBody ends the transfer with a write error on purpose.
  if (*code != CURLE_OK && !(*code == CURLE_WRITE_ERROR && received_.truncated)) {
    return CurlFailure(*code);
  }

  Response resp;
  Api().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &resp.status);
  resp.headers = std::move(received_.headers);
  resp.body = std::move(received_.body);
  resp.truncated = received_.truncated;
  return resp;
}

}  // namespace

namespace internal {

Result<Response> Send(const Request& req, std::chrono::milliseconds timeout,
                      const CancelToken& cancel) {
  if (auto loaded = Curl(); !loaded) {
    return Fail(req.method + " " + req.url + ": " + loaded.error().message);
  }
  return Exchange(req, timeout).Run(cancel);
}

}  // namespace internal
}  // namespace korvi::http
