/*
 * Compares formatted durations with exact expected texts, from zero to the most negative value.
 */
#include <gtest/gtest.h>

#include "util/duration.h"

namespace vorn::util {
namespace {

using namespace std::chrono;

TEST(DurationTest, FormatsLikeTheSystemText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Once a larger unit appears the smaller ones stay, even at zero (5m0s), while trailing zeros of
  // a fraction go (1.5s). INT64_MIN has no positive counterpart in 64 bits, so plain negation
  // would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {minutes(5), "5m0s"},
      {seconds(300), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3) + milliseconds(4), "1h2m3.004s"},
      {seconds(-90), "-1m30s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vorn::util
