#include <gtest/gtest.h>

#include "render.h"

namespace korvi::dev {
namespace {

TEST(Render, Placeholder) { EXPECT_EQ(Render("a", "", {}, nullptr).html, "a"); }

}  // namespace
}  // namespace korvi::dev
