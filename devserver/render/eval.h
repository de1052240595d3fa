// Internal to the renderer: expression evaluation for one render, and the
// meter of its work. Every step is charged here; the clock and the cancel
// flag are read every few thousand steps; once the render has stopped it
// stays stopped and every evaluation yields nothing. Not thread-safe: one
// render owns one Evaluator.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render/ast.h"
#include "render/errors.h"
#include "render/options.h"
#include "render/value.h"

namespace korvi::dev::tpl {

// The names a template sees: the root data, then variables (loop items,
// element data) innermost last.
struct Scope {
  const json* root;
  std::vector<std::pair<const std::string*, const json*>> vars;
  std::string dir;  // directory of the template being rendered, "/" at the root
  int includeDepth = 0;
};

class Evaluator {
 public:
  Evaluator(const RenderOptions& options, Errors& errors)
      : options_(options), limits_(options.limits), errors_(errors) {}

  Val Eval(const Expr& e, Scope& scope, int line);
  // The value of a variable or a member/index chain without copying it;
  // other expressions are evaluated into `owned`.
  const json* Ref(const Expr& e, Scope& scope, int line, Val& owned);

  // Charges `units` of work; false once the render has stopped (at the
  // step or time limit, or when cancelled).
  bool Step(int line, int64_t units = 1);
  // Stops the render with "render stopped: " and `why`.
  void Stop(int line, const std::string& why);
  bool Stopped() const { return stopped_; }

  // While watched, a member read of `value` that `element`'s fields do not
  // list is reported.
  void WatchFields(const json* value, const ElementSpec* element) {
    elementValues_[value] = element;
  }
  void UnwatchFields(const json* value) { elementValues_.erase(value); }

 private:
  Val Binary(const Expr& e, Scope& scope, int line);
  void CheckField(const json* base, const std::string& name, int line);

  const RenderOptions& options_;
  const RenderLimits& limits_;
  Errors& errors_;
  int64_t steps_ = 0;
  int64_t nextCheck_ = 0;  // steps_ at which the clock and the cancel flag are read next
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool stopped_ = false;
  std::map<const json*, const ElementSpec*> elementValues_;
};

}  // namespace korvi::dev::tpl
