// The pool's move-only task: holds callables that cannot be copied, moves
// them without copying, and drops what they own when emptied.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "mcp/task.h"

namespace korvi::mcp {
namespace {

TEST(Task, HoldsAMoveOnlyCallableAndCallsItAfterMoves) {
  auto owned = std::make_unique<int>(7);
  int seen = 0;
  Task a = [p = std::move(owned), &seen] { seen = *p; };
  Task b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from task is empty
  ASSERT_TRUE(b);
  std::vector<Task> queue;
  queue.push_back(std::move(b));
  queue.front()();
  EXPECT_EQ(seen, 7);
  EXPECT_FALSE(Task());
  EXPECT_FALSE(Task(nullptr));
}

TEST(Task, EmptyingItDropsWhatTheCallableOwns) {
  auto shared = std::make_shared<int>(1);
  Task t = [keep = shared] { (void)keep; };
  EXPECT_EQ(shared.use_count(), 2);
  t();
  EXPECT_EQ(shared.use_count(), 2);
  t = nullptr;
  EXPECT_FALSE(t);
  EXPECT_EQ(shared.use_count(), 1);
  Task u = [keep = shared] { (void)keep; };
  u = Task();
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace korvi::mcp
