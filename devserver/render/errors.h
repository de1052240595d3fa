// Internal to the renderer: the messages of one render, each with its
// template and line, without repeats and up to a cap. Not thread-safe: one
// render owns one Errors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvi::dev::tpl {

class Errors {
 public:
  explicit Errors(size_t cap) : cap_(cap) {}
  void Add(int line, const std::string& msg);
  std::string Joined() const;
  // The messages one by one, "(more errors omitted)" last when some were.
  std::vector<std::string> List() const;
  bool empty() const { return list_.empty() && !truncated_; }

  // The template the next messages are about ("/partials/a.tpl"), empty for
  // the page being rendered.
  std::string file;

 private:
  size_t cap_;
  std::vector<std::string> list_;
  bool truncated_ = false;
};

}  // namespace korvi::dev::tpl
