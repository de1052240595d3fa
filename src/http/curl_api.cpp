// Loads libcurl at run time and resolves the functions of CurlApi.
#include "http/curl_api.h"

#include <mutex>
#include <string>

#include "platform/library.h"

namespace korvi::http::internal {
namespace {

// Resolves `name` in `lib` into `fn`; false with `error` set when missing.
template <class Fn>
bool Resolve(platform::Library lib, const char* name, Fn& fn, std::string& error) {
  auto sym = platform::FindSymbol(lib, name);
  if (!sym) {
    error = sym.error().message;
    return false;
  }
  // The symbol's address is cast to the field's own function type, so each field must carry
  // libcurl's exact signature.
  fn = reinterpret_cast<Fn>(*sym);
  return true;
}

}  // namespace

Result<CurlApi> LoadCurlApi(const char* library, Newer newer) {
  const std::string prefix = std::string("load ") + library + ": ";
  auto opened = platform::OpenLibrary(library);
  if (!opened) return Fail(prefix + opened.error().message);
  const platform::Library lib = *opened;
  // Zero-initialised, so url_strerror stays null and protocolsByName false unless the optional
  // steps below set them.
  CurlApi api{};
  std::string error;
  // && stops at the first missing function, leaving error with that lookup's message and the later
  // fields unresolved.
  const bool ok = Resolve(lib, "curl_global_init", api.global_init, error) &&
                  Resolve(lib, "curl_easy_init", api.easy_init, error) &&
                  Resolve(lib, "curl_easy_cleanup", api.easy_cleanup, error) &&
                  Resolve(lib, "curl_easy_setopt", api.easy_setopt, error) &&
                  Resolve(lib, "curl_easy_getinfo", api.easy_getinfo, error) &&
                  Resolve(lib, "curl_easy_strerror", api.easy_strerror, error) &&
                  Resolve(lib, "curl_multi_init", api.multi_init, error) &&
                  Resolve(lib, "curl_multi_cleanup", api.multi_cleanup, error) &&
                  Resolve(lib, "curl_multi_add_handle", api.multi_add_handle, error) &&
                  Resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
                  Resolve(lib, "curl_multi_perform", api.multi_perform, error) &&
                  Resolve(lib, "curl_multi_info_read", api.multi_info_read, error) &&
                  Resolve(lib, "curl_multi_poll", api.multi_poll, error) &&
                  Resolve(lib, "curl_multi_wakeup", api.multi_wakeup, error) &&
                  Resolve(lib, "curl_multi_strerror", api.multi_strerror, error) &&
                  Resolve(lib, "curl_slist_append", api.slist_append, error) &&
                  Resolve(lib, "curl_slist_free_all", api.slist_free_all, error) &&
                  Resolve(lib, "curl_mime_init", api.mime_init, error) &&
                  Resolve(lib, "curl_mime_free", api.mime_free, error) &&
                  Resolve(lib, "curl_mime_addpart", api.mime_addpart, error) &&
                  Resolve(lib, "curl_mime_name", api.mime_name, error) &&
                  Resolve(lib, "curl_mime_data", api.mime_data, error) &&
                  Resolve(lib, "curl_mime_filename", api.mime_filename, error) &&
                  Resolve(lib, "curl_mime_type", api.mime_type, error) &&
                  Resolve(lib, "curl_url", api.url, error) &&
                  Resolve(lib, "curl_url_cleanup", api.url_cleanup, error) &&
                  Resolve(lib, "curl_url_set", api.url_set, error) &&
                  Resolve(lib, "curl_version_info", api.version_info, error);
  if (!ok) {
    // The library is closed only after a failed lookup; a loaded table keeps it open for its
    // function pointers.
    platform::CloseLibrary(lib);
    return Fail(prefix + error);
  }
  // With kLeaveOut the table looks like an older libcurl's: no url_strerror and the bit-mask
  // protocol options.
  if (newer == Newer::kUse) {
    if (auto sym = platform::FindSymbol(lib, "curl_url_strerror")) {
      api.url_strerror = reinterpret_cast<const char* (*)(CURLUcode)>(*sym);
    }
    const curl_version_info_data* v = api.version_info(CURLVERSION_NOW);
    api.protocolsByName = v != nullptr && v->version_num >= 0x075500;  // 7.85.0
  }
  return api;
}

std::string UrlErrorText(const CurlApi& api, CURLUcode rc) {
  if (api.url_strerror != nullptr) return api.url_strerror(rc);
  return "libcurl URL error " + std::to_string(static_cast<int>(rc));
}

namespace {

std::once_flag once;
// Starts as a failure but is replaced inside call_once before Curl() reads it.
Result<CurlApi> loaded = Fail("");

void Initialise() {
  // Skipped when the table failed to load, so global_init is never called through an unresolved
  // table.
  if (!loaded) return;
  // A failed global init replaces the table with an error, so every later Curl() call returns that
  // failure too.
  if (CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    loaded = Fail(std::string("load ") + kCurlLibrary + ": " + loaded->easy_strerror(rc));
}

}  // namespace

Result<const CurlApi*> Curl() {
  // Loading and global init happen on the first call only; concurrent first callers wait for it to
  // finish.
  std::call_once(once, [] {
    loaded = LoadCurlApi(kCurlLibrary);
    Initialise();
  });
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer refers to the static result, so it stays valid after the call.
  return &*loaded;
}

bool InstallCurlApi(const CurlApi& api) {
  bool installed = false;
  // If Curl() or an earlier install already ran the once_flag, this lambda never runs and false is
  // returned; once it runs, Curl() never loads the real library.
  std::call_once(once, [&] {
    loaded = api;
    Initialise();
    installed = true;
  });
  return installed;
}

}  // namespace korvi::http::internal
