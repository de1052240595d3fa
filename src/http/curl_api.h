// The libcurl functions the HTTP client uses, loaded at run time on the
// first request rather than at program start, so that start-up does not pay
// for libcurl's chain of TLS, SSH and directory libraries. Internal to http/.
// Functions that an older libcurl (as macOS ships) lacks are optional:
// curl_url_strerror (7.80) and the protocol lists by name (7.85).
// Thread-safety: Curl() loads and initialises the library once, whichever
// thread asks first; the table is immutable afterwards.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/result.h"
#include "platform/library.h"

namespace korvi::http::internal {

inline constexpr const char* kCurlLibrary = platform::kCurlLibraryName;

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  curl_version_info_data* (*version_info)(CURLversion);
  // Optional: null when the library lacks it.
  const char* (*url_strerror)(CURLUcode);
  // CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR are known; else
  // the older bit masks serve.
  bool protocolsByName;
};

// Whether LoadCurlApi uses the optional functions a library has, or leaves
// them out as if it were an older one.
enum class Newer { kUse, kLeaveOut };

// Opens `library` and resolves every function of the table, each time it is
// called (the library stays loaded). Error: "load <library>: <reason>".
Result<CurlApi> LoadCurlApi(const char* library, Newer newer = Newer::kUse);

// The text for a URL parser's error code, in libcurl's words when it has them.
std::string UrlErrorText(const CurlApi& api, CURLUcode rc);

// The table of kCurlLibrary, loaded and globally initialised on the first
// call; a failure is remembered and returned to every later caller.
Result<const CurlApi*> Curl();
// Makes `api` (initialised here) the table Curl() returns; only before the
// first call of Curl(), else false. For tests of an older libcurl.
bool InstallCurlApi(const CurlApi& api);

}  // namespace korvi::http::internal
