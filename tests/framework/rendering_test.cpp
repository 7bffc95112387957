/*
 * Grows a scratch folder step by step and asks has_gpu_render_node after each step: a missing
 * folder and one with only card0 give false, and adding renderD128 turns the answer true.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "framework/rendering.hpp"

using namespace tessaro::framework;

TEST(RenderingTest, AGpuIsARenderNodeUnderTheDriFolder) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "rendering-test-dri";
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(has_gpu_render_node(dir)) << "no folder at all (no DRM driver)";
  std::filesystem::create_directories(dir / "by-path");
  std::ofstream(dir / "card0").put('\n');
  EXPECT_FALSE(has_gpu_render_node(dir)) << "a display card alone (no render node)";
  std::ofstream(dir / "renderD128").put('\n');
  EXPECT_TRUE(has_gpu_render_node(dir));
  std::filesystem::remove_all(dir);
}
