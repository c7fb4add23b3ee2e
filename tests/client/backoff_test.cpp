#include <gtest/gtest.h>

#include "client/random.h"
#include "client/simple_backoff.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

TEST(SimpleBackOffTest, DelaysDoubleWithinTheUpperHalfUpToTheMaximum) {
  struct Range {
    std::chrono::nanoseconds low, high;
  } ranges[] = {{500ms, 1s},   {1s, 2s},      {2s, 4s},     {4s, 8s},
                {7500ms, 15s}, {7500ms, 15s}, {7500ms, 15s}};
  // Many runs, so that both ends of each range are likely to be visited.
  for (int run = 0; run < 200; ++run) {
    SimpleBackOff b = NewSimpleBackOff(1s, 15s);
    for (const auto& r : ranges) {
      auto d = b.Backoff();
      ASSERT_GE(d, r.low);
      ASSERT_LE(d, r.high);
    }
  }
}

TEST(SimpleBackOffTest, ResetStartsOverAndHugeAttemptsStayAtTheMaximum) {
  SimpleBackOff b(1s, 15s);
  for (int i = 0; i < 100; ++i) b.Backoff();  // 2^99 s no longer fits a duration
  EXPECT_GE(b.Backoff(), 7500ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0u);
  EXPECT_LE(b.Backoff(), 1s);
  EXPECT_EQ(b.Attempt(), 1u);
}

TEST(JitterTest, StaysInItsRange) {
  for (int i = 0; i < 1000; ++i) {
    auto d = RandomDuration(3ns);
    ASSERT_GE(d, 0ns);
    ASSERT_LT(d, 3ns);
    auto n = RandomUpTo(2);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 2);
  }
  EXPECT_EQ(RandomDuration(0ns), 0ns);
  EXPECT_EQ(RandomUpTo(0), 0);
}

}  // namespace
}  // namespace vorn::client
