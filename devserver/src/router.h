// The stand-in's routes on the HTTP library: a request as a route sees it
// (the library's Request with its decoded path, query and form fields, the
// groups its route pattern captured and its multipart parts), the reply a
// route makes (the library's Response, or a stream), and the router that
// maps a method and a path pattern to a route, first match first.
// Thread-safety: add routes before serving; Find is then safe from any
// number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/server.h"

namespace korvi::dev {

// One part of a multipart/form-data body.
struct FormPart {
  std::string filename;
  std::string content;
};

struct Request : httpd::Request {
  std::string path;                                // percent-decoded, without the query
  std::multimap<std::string, std::string> params;  // the query's fields, then a form body's
  std::vector<std::string> matches;  // the whole path, then the groups of the route's pattern
  std::multimap<std::string, FormPart> parts;  // of a multipart/form-data body

  // The first value of the field `name`; empty when absent.
  std::string Param(std::string_view name) const;
  bool IsMultipart() const;
  // The part named `name`; nothing when absent.
  const FormPart* Part(std::string_view name) const;
};

// Writes a streamed reply: `head` is the reply's head (status, headers);
// the function opens the stream on `answer` and sends on it as it likes.
using StreamStart =
    std::function<void(httpd::Response head, std::shared_ptr<httpd::Answer> answer)>;

struct Response : httpd::Response {
  // When set, the reply is a stream: the head above goes out through it.
  StreamStart stream;

  void SetHeader(std::string name, std::string value);
  void SetBody(std::string content, std::string type);
};

using Route = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // `pattern` matches the whole decoded path (ECMAScript regular
  // expression); its groups become the request's matches.
  void Get(const std::string& pattern, Route r) { Add("GET", pattern, std::move(r)); }
  void Post(const std::string& pattern, Route r) { Add("POST", pattern, std::move(r)); }
  void Put(const std::string& pattern, Route r) { Add("PUT", pattern, std::move(r)); }
  void Delete(const std::string& pattern, Route r) { Add("DELETE", pattern, std::move(r)); }
  // For every method.
  void Any(const std::string& pattern, Route r) { Add("", pattern, std::move(r)); }

  // The first route for the request's method and path, its matches filled
  // in; nothing when no route takes it.
  const Route* Find(Request& req) const;

 private:
  struct Entry {
    std::string method;  // empty: any
    std::string prefix;  // the pattern's literal start, checked before the expression
    std::regex re;
    Route route;
  };
  void Add(std::string method, const std::string& pattern, Route r);
  std::vector<Entry> routes_;
};

// `req` with its target split and decoded, its query and form fields and
// its multipart parts read. False when the target or body is malformed
// (`why` says how).
bool Decode(Request& req, std::string& why);

}  // namespace korvi::dev
