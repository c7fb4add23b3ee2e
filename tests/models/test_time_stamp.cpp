/*
 * Checks how TimeStamp handles its zero values, adds durations and formats a fixed instant in UTC
 * and in a zone of its own.
 */
#include <gtest/gtest.h>

#include "models/time_stamp.h"

namespace vorn::models {
namespace {

using namespace std::chrono;

TEST(TimeStampTest, ZeroAndArithmetic) {
  EXPECT_TRUE(TimeStamp(0).IsZero());
  EXPECT_TRUE(TimeStamp(TimeStamp::kZeroInstant).IsZero());
  EXPECT_FALSE(TimeStamp(1).IsZero());
  // Fractions of a second are cut toward zero: 1900 ms adds 1 second, and -1900 ms takes away 1,
  // giving 9 where rounding down would give 8.
  EXPECT_EQ(TimeStamp(10).AddDuration(milliseconds(1900)).Seconds(), 11);
  EXPECT_EQ(TimeStamp(10).AddDuration(milliseconds(-1900)).Seconds(), 9);
  EXPECT_EQ(TimeStamp(10).Add(-20).Seconds(), -10);
  EXPECT_EQ(TimeStamp(TimeStamp::kZeroInstant).Year(), 1);
}

TEST(TimeStampTest, Formats) {
  TimeStamp t(1709647629);  // Tue 2024-03-05 14:07:09 UTC
  EXPECT_EQ(t.FormatLong(), "Tue, 05 Mar 2024 14:07:09 +0000");
  EXPECT_EQ(t.FormatShort(), "Mar 05, 2024");
  EXPECT_EQ(t.FormatRfc3339(), "2024-03-05T14:07:09Z");
  EXPECT_EQ(t.Year(), 2024);
  Location moscow{"MSK", hours(3)};
  EXPECT_EQ(t.FormatInLocation("%H:%M %z %Z", moscow), "17:07 +0300 MSK");
  EXPECT_EQ(*t.AsTimePtr(), t.AsTime());
  EXPECT_EQ(TimeStamp(-1).FormatRfc3339(), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace vorn::models
