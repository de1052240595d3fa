// The pieces of HTML and HTTP that the site pages are made of: escaping,
// the login form, error pages, the warnings bar, the live-reload script,
// the file index, content types and HTTP dates. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

namespace korvi::dev {

// Escapes & < > " ' for HTML text and attribute values (the quote as
// "&quot;").
std::string HtmlEscape(std::string_view text);
// Percent-escapes everything but unreserved characters (A-Z a-z 0-9 - . _ ~)
// and, with `keep_slash`, '/'.
std::string UrlPathEscape(std::string_view text, bool keep_slash = true);

// A small page with a title and an already escaped body.
std::string SimplePage(std::string_view title, std::string_view body_html);
// The login form; `next` is where a successful login goes, `problem` an
// (unescaped) line shown above the form.
std::string LoginPage(std::string_view next, std::string_view problem);
// 404 and 500 pages; `detail` is shown escaped in a <pre>.
std::string ErrorPage(int status, std::string_view title, std::string_view detail);
// The index of pushed files, linked under `base` ("/site/demo/").
std::string FilesPage(std::string_view tenant, std::string_view base,
                      const std::vector<StoredFile>& files);

// Puts a bar with the (escaped) renderer warnings, one item each, at the
// start of <body>.
void InsertWarnings(std::string& html, const std::vector<std::string>& warnings);
// Puts the live-reload script before </body>: it listens on
// `{base}_events?since={since}` and reloads when a change names one of
// `watch` or a file the page loaded from under `base`.
void InsertLiveScript(std::string& html, std::string_view base, uint64_t since,
                      const std::vector<std::string>& watch);

// The Content-Type for a file name by its extension.
std::string ContentTypeFor(std::string_view path);
// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT") and back.
std::string HttpDate(int64_t unix_seconds);
int64_t ParseHttpDate(const std::string& text);  // -1 when not a date

}  // namespace korvi::dev
