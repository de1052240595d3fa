// Progress reports: which reports reach the listener, and that a Progress
// nobody asked for reports nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"

namespace korvi {
namespace {

// One call to Report and whether the listener should hear it.
struct Step {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  bool passed;
};

// Reports are thinned by rules. The first report always passes. A report whose count reaches or
// passes its total always passes. Within the interval nothing else does. Even when the interval is
// due, a report whose count has not grown is dropped.
TEST(Progress, ReportsAreThinnedOut) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds interval;
    std::vector<Step> steps;
  } cases[] = {
      {"within the interval only the first and the finishing report pass",
       hours(1),
       {{0, std::nullopt, true},
        {0, std::nullopt, false},
        {1, std::nullopt, false},
        {2, 5, false},
        {5, 5, true},
        {5, 5, false},
        {6, std::nullopt, false}}},
      {"a count that did not grow never passes, even when due",
       milliseconds(0),
       {{3, std::nullopt, true}, {3, std::nullopt, false}, {2, 9, false}, {4, 9, true}}},
      {"beyond the total still counts as finishing", hours(1), {{1, 10, true}, {12, 10, true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> heard;
    // Each case gets a fresh Progress whose listener records every report it hears as "done/total
    // message", with "-" when there is no total.
    Progress p(
        [&](std::uint64_t done, std::optional<std::uint64_t> total, std::string_view msg) {
          heard.push_back(std::to_string(done) + "/" + (total ? std::to_string(*total) : "-") +
                          " " + std::string(msg));
        },
        c.interval);
    std::vector<std::string> want;
    for (const Step& s : c.steps) {
      const std::string text = "at " + std::to_string(s.done);
      p.Report(s.done, s.total, text);
      if (s.passed) {
        want.push_back(std::to_string(s.done) + "/" + (s.total ? std::to_string(*s.total) : "-") +
                       " " + text);
      }
    }
    EXPECT_EQ(heard, want) << c.name;
  }
}

// A copy shares the original's state. The copy's report, made within the interval started by p's
// first report, is dropped. The copy also counts as wanted because it holds the same listener.
TEST(Progress, CopiesShareOneState) {
  int heard = 0;
  Progress p([&](std::uint64_t, std::optional<std::uint64_t>, std::string_view) { ++heard; },
             std::chrono::hours(1));
  const Progress copy = p;
  p.Report(1);
  copy.Report(2);  // within the first one's interval
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(copy.Wanted());
}

// A default Progress has no listener, so Wanted is false and Report does nothing.
TEST(Progress, NobodyAskedReportsNothing) {
  const Progress none;
  EXPECT_FALSE(none.Wanted());
  none.Report(1, 1, "x");  // no listener: nothing happens
}

}  // namespace
}  // namespace korvi
