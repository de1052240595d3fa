// The libcurl functions the HTTP client uses, loaded at run time on the
// first request rather than at program start, so that start-up does not pay
// for libcurl's chain of TLS, SSH and directory libraries. Internal to http/.
// Thread-safety: Curl() loads and initialises the library once, whichever
// thread asks first; the table is immutable afterwards.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace korvi::http::internal {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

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
  const char* (*url_strerror)(CURLUcode);
};

// Opens `library` and resolves every function of the table, each time it is
// called (the library stays loaded). Error: "load <library>: <reason>".
Result<CurlApi> LoadCurlApi(const char* library);

// The table of kCurlLibrary, loaded and globally initialised on the first
// call; a failure is remembered and returned to every later caller.
Result<const CurlApi*> Curl();

}  // namespace korvi::http::internal
