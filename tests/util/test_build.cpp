/*
 * Pins the exact version text, the user agent made from a product name, and the OS name.
 */
#include <gtest/gtest.h>

#include "util/build.h"

namespace vorn::build {
namespace {

TEST(BuildTest, VersionAndUserAgent) {
  EXPECT_EQ(Version(), "v0.5.0");
  EXPECT_EQ(UserAgent("Desktop"), "Vorn-Desktop/v0.5.0");
  EXPECT_EQ(UserAgent("Client"), "Vorn-Client/v0.5.0");
  EXPECT_EQ(OS(), "linux");
}

}  // namespace
}  // namespace vorn::build
