// The HTTP exchange over WinHTTP: part of the system, so the program ships
// no HTTP library. One session per exchange, synchronous calls; the system
// proxy settings and certificate store are WinHTTP's own. Redirects are
// followed here (at most ten, as libcurl does elsewhere) so that a POST
// answered with 301, 302 or 303 goes on as a GET and the headers given are
// sent again. The whole-exchange time-out bounds every blocking call by the
// time left; Abort closes the request handle, which ends the blocked call
// (Windows does so at once; wine 8 only when the socket's own time-out
// ends, which is why http/ runs an exchange on a thread of its own).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/http.h"
#include "platform/win32.h"

namespace korvi::platform {
namespace {

using Clock = HttpExchange::Clock;

constexpr int kMaxRedirects = 10;
constexpr DWORD kChunk = 64 * 1024;

// ASCII case-insensitive equality of header names.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Our words for the common WinHTTP failures, for a system that has none
// (wine's winhttp.dll carries no message texts); null for other codes.
const char* OwnWords(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate does not match its name";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not from a trusted authority";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the secure connection failed (certificate or TLS)";
    default:
      return nullptr;
  }
}

// The system's text for a WinHTTP or system error code, in UTF-8; without
// one, the number and our words for it.
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM |
      (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr)
    text = std::string(TrimAscii(win32::Narrow(std::wstring_view(buf, n))));
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) {
    text = "WinHTTP error " + std::to_string(code);
    if (const char* words = OwnWords(code)) text += std::string(": ") + words;
  }
  return text;
}

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The request handle that a cancellation closes from another thread. The
// exchange detaches it before closing it itself, so it is closed once.
struct Closer {
  std::mutex mu;
  HINTERNET request = nullptr;
  bool fired = false;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (request != nullptr) WinHttpCloseHandle(std::exchange(request, nullptr));
  }
  bool Fired() {
    std::lock_guard lock(mu);
    return fired;
  }
  // Takes the handle back; null when a cancellation has closed it.
  HINTERNET Detach() {
    std::lock_guard lock(mu);
    return std::exchange(request, nullptr);
  }
};

// A URL taken apart by WinHTTP; only http and https are taken.
struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

Result<Target> Crack(const std::string& url) {
  const std::wstring w = win32::Widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (w.empty() || !WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc)) {
    return Fail("URL rejected: " +
                (w.empty() ? std::string("empty URL") : ErrorText(GetLastError())));
  }
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail("Protocol \"" + win32::Narrow(std::wstring_view(uc.lpszScheme, uc.dwSchemeLength)) +
                "\" not supported");
  }
  if (uc.dwHostNameLength == 0) return Fail("URL rejected: no host name");
  Target t;
  t.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  t.port = uc.nPort;
  t.pathAndQuery.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  t.pathAndQuery.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (t.pathAndQuery.empty() || t.pathAndQuery[0] != L'/') t.pathAndQuery.insert(0, L"/");
  return t;
}

// The URL that a Location value names, from the URL that was asked.
std::string Join(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t scheme = base.find("://");
  const std::string origin = base.substr(0, base.find('/', scheme + 3));
  if (location.starts_with("//")) return base.substr(0, scheme + 1) + location;
  if (location.starts_with("/")) return origin + location;
  std::string dir = base.substr(0, base.find_first_of("?#", scheme + 3));
  const std::size_t slash = dir.rfind('/');
  dir = slash > scheme + 2 ? dir.substr(0, slash + 1) : dir + "/";
  return dir + location;
}

}  // namespace

class HttpExchange::Impl {
 public:
  Impl(HttpRequest req, std::chrono::milliseconds timeout)
      : req_(std::move(req)), timeout_(timeout), deadline_(Clock::now() + timeout) {}

  Result<HttpReply> Run();
  void Abort() { closer_.Fire(); }
  std::string TimedOutText() const {
    return "Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds with " +
           std::to_string(received_.load()) + " bytes received";
  }
  std::unexpected<Error> TimedOut() const { return Fail(TimedOutText()); }
  std::unexpected<Error> Failure(std::string_view reason) const {
    return Fail(std::string(reason));
  }
  Clock::time_point Deadline() const { return deadline_; }

 private:
  // The failure of the last WinHTTP call: a cancellation, the time-out or
  // the system's text.
  std::unexpected<Error> CallFailure(DWORD code) const;
  // Bounds the next blocking call by the time left; false when none is.
  bool Arm(HINTERNET request) const;
  // One request and reply; a redirect comes back as its status and Location.
  Result<HttpReply> Once(HINTERNET session, const std::string& method, const std::string& url,
                         bool withBody, std::string* location);

  const HttpRequest req_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  mutable Closer closer_;
  std::atomic<std::size_t> received_ = 0;
};

std::unexpected<Error> HttpExchange::Impl::CallFailure(DWORD code) const {
  if (closer_.Fired()) return Failure("context canceled");
  if (code == ERROR_WINHTTP_TIMEOUT || Clock::now() >= deadline_) return TimedOut();
  return Failure(ErrorText(code));
}

bool HttpExchange::Impl::Arm(HINTERNET request) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  if (left <= 0) return false;
  const int ms = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) != FALSE;
}

Result<HttpReply> HttpExchange::Impl::Once(HINTERNET session, const std::string& method,
                                           const std::string& url, bool withBody,
                                           std::string* location) {
  auto target = Crack(url);
  if (!target) return Failure(target.error().message);
  Handle connect(WinHttpConnect(session, target->host.c_str(), target->port, 0));
  if (!connect) return CallFailure(GetLastError());
  const std::wstring verb = win32::Widen(method);
  // The path goes out as given: no escaping of its own and no squashing of
  // "." and ".." segments.
  HINTERNET request =
      WinHttpOpenRequest(connect.get(), verb.c_str(), target->pathAndQuery.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                             (target->https ? WINHTTP_FLAG_SECURE : 0));
  if (request == nullptr) return CallFailure(GetLastError());
  {
    std::lock_guard lock(closer_.mu);
    closer_.request = request;
    if (closer_.fired) closer_.request = nullptr;
  }
  if (closer_.request == nullptr && closer_.Fired()) {
    WinHttpCloseHandle(request);
    return Failure("context canceled");
  }
  struct Release {
    Closer& c;
    ~Release() {
      if (HINTERNET h = c.Detach()) WinHttpCloseHandle(h);
    }
  } release{closer_};

  DWORD feature = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);

  std::wstring headers;
  for (const HttpField& hd : req_.headers) {
    headers += win32::Widen(hd.name) + L": " + win32::Widen(hd.value) + L"\r\n";
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    return CallFailure(GetLastError());
  }

  if (!Arm(request)) return TimedOut();
  const DWORD size = withBody ? static_cast<DWORD>(req_.body.size()) : 0;
  void* data = withBody && !req_.body.empty() ? const_cast<char*>(req_.body.data())
                                              : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) {
    return CallFailure(GetLastError());
  }
  if (!Arm(request)) return TimedOut();
  if (!WinHttpReceiveResponse(request, nullptr)) return CallFailure(GetLastError());

  HttpReply resp;
  DWORD status = 0;
  DWORD len = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX)) {
    return CallFailure(GetLastError());
  }
  resp.status = static_cast<long>(status);

  DWORD bytes = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  if (bytes > 0 &&
      WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(bytes / sizeof(wchar_t));
    const std::string text = win32::Narrow(raw);
    std::size_t from = text.find("\r\n");  // after the status line
    while (from != std::string::npos && from + 2 < text.size()) {
      const std::size_t end = text.find("\r\n", from + 2);
      const std::string_view line =
          std::string_view(text).substr(from + 2, end == std::string::npos ? end : end - from - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        resp.headers.push_back({std::string(TrimAscii(line.substr(0, colon))),
                                std::string(TrimAscii(line.substr(colon + 1)))});
      }
      from = end;
    }
  }

  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect) {
    for (const HttpField& h : resp.headers) {
      if (EqualsFold(h.name, "Location")) *location = h.value;
    }
    if (!location->empty()) return resp;
  }

  // The body, up to maxBody; what lies beyond is never read.
  std::int64_t announced = -1;
  for (const HttpField& h : resp.headers) {
    if (EqualsFold(h.name, "Content-Length")) announced = std::atoll(h.value.c_str());
  }
  received_ = 0;
  for (;;) {
    const std::size_t room = req_.maxBody - resp.body.size();
    if (room == 0) {
      // Is there more? One byte tells.
      char probe = 0;
      DWORD got = 0;
      if (!Arm(request)) return TimedOut();
      if (WinHttpReadData(request, &probe, 1, &got) && got > 0) resp.truncated = true;
      break;
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(room, kChunk));
    const std::size_t at = resp.body.size();
    resp.body.resize(at + want);
    DWORD got = 0;
    if (!Arm(request)) return TimedOut();
    if (!WinHttpReadData(request, resp.body.data() + at, want, &got)) {
      const DWORD code = GetLastError();
      resp.body.resize(at);
      if (announced >= 0 && static_cast<std::int64_t>(at) < announced &&
          code != ERROR_WINHTTP_TIMEOUT && !closer_.Fired()) {
        return Failure("transfer closed with " + std::to_string(announced - at) +
                       " bytes remaining to read");
      }
      return CallFailure(code);
    }
    resp.body.resize(at + got);
    received_.fetch_add(got);
    if (got == 0) break;
  }
  if (!resp.truncated && announced >= 0 &&
      static_cast<std::int64_t>(resp.body.size()) < announced) {
    return Failure("transfer closed with " + std::to_string(announced - resp.body.size()) +
                   " bytes remaining to read");
  }
  return resp;
}

Result<HttpReply> HttpExchange::Impl::Run() {
  if (auto t = Crack(req_.url); !t) return Failure(t.error().message);
  std::string method = req_.method;
  bool withBody = req_.withBody;
  // The system's proxy settings (WinHTTP's automatic proxy), or none where
  // that access type is unknown.
  const wchar_t* agent = L"korvi-mcp";
  Handle session(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    session.reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return Failure(ErrorText(GetLastError()));

  std::string url = req_.url;
  for (int hop = 0;; ++hop) {
    if (closer_.Fired()) return Failure("context canceled");
    std::string location;
    auto resp = Once(session.get(), method, url, withBody, &location);
    if (!resp || location.empty()) return resp;
    if (hop == kMaxRedirects) {
      return Failure("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    url = Join(url, location);
    // As browsers and libcurl do: 303 always, and 301 or 302 after a POST,
    // go on as a GET without the body; 307 and 308 repeat the request.
    const long s = resp->status;
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      withBody = false;
    }
  }
}

HttpExchange::HttpExchange(HttpRequest req, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(req), timeout)) {}
HttpExchange::~HttpExchange() = default;
Result<HttpReply> HttpExchange::Run() { return impl_->Run(); }
void HttpExchange::Abort() { impl_->Abort(); }
std::string HttpExchange::TimedOut() const { return impl_->TimedOutText(); }
HttpExchange::Clock::time_point HttpExchange::Deadline() const { return impl_->Deadline(); }

}  // namespace korvi::platform
