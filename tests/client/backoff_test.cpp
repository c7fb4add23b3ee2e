/*
 * Checks the waiting between connection attempts: how long a delay may be, and what cuts a pause
 * short. Delays are random, so the tests draw many and check bounds instead of exact values. The
 * gate tests let a second thread bring news, a route or a cancellation while the first one waits,
 * and must pass whichever of the two runs first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/random.h"
#include "client/reconnect_delay.h"
#include "client/reconnect_gate.h"
#include "client/simple_backoff.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

// The ceiling of the nth delay is 1 s doubled n times, at most 15 s, and the delay falls between
// half the ceiling and the ceiling. The fifth would reach 16 s, is cut to 15 s and so starts at
// 7.5 s.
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
  // Attempt counts the Backoff calls since the last reset.
  EXPECT_EQ(b.Attempt(), 0u);
  EXPECT_LE(b.Backoff(), 1s);
  EXPECT_EQ(b.Attempt(), 1u);
}

TEST(ReconnectDelayTest, RangeDoublesToSixteenSecondsAndResetsAfterAStableSession) {
  ReconnectDelay pause;
  // Quick failures in a row: R is 1, 2, 4, 8, 16 s, then stays at 16 s (not 15 s).
  const std::chrono::nanoseconds ranges[] = {1s, 2s, 4s, 8s, 16s, 16s, 16s};
  for (auto range : ranges) {
    pause.SessionEnded(2s);
    EXPECT_EQ(pause.Range(), range);
    for (int i = 0; i < 50; ++i) {
      // Next draws from 50 ms up to, but not including, 50 ms plus R, and leaves R alone; only
      // Grow below doubles it. With R at 1 s that is 50 ms to just under 1050 ms.
      auto d = pause.Next();
      ASSERT_GE(d, 50ms);
      ASSERT_LT(d, 50ms + range);
    }
    pause.Grow();
  }
  // A session just short of 30 s leaves R as it is; 30 s or more starts over.
  pause.SessionEnded(29999ms);
  EXPECT_EQ(pause.Range(), 16s);
  pause.SessionEnded(30s);
  EXPECT_EQ(pause.Range(), 1s);
  // Raises R to 2 s first, so that the 1 s expected after the long session proves a reset.
  pause.Grow();
  pause.SessionEnded(45s);
  EXPECT_EQ(pause.Range(), 1s);
  EXPECT_LT(pause.Next(), 1050ms);
}

// The two bounds differ: RandomDuration excludes its limit, RandomUpTo includes it. A limit of
// zero must give zero, although the half-open range is then empty.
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

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

// A pause long enough that a gate that misses its wake-up shows as Elapsed.
constexpr auto kLongPause = 60s;

TEST(ReconnectGateTest, NewsOrTheEndOfTheLoopCutsAPauseShort) {
  struct Case {
    const char* what;
    std::function<void(ReconnectGate&, util::Context&)> during;
    ReconnectGate::Outcome want;
  } const cases[] = {
      {"news", [](ReconnectGate& g, util::Context&) { g.AddNews(); }, ReconnectGate::Outcome::News},
      {"route back", [](ReconnectGate& g, util::Context&) { g.SetRoute(true); },
       ReconnectGate::Outcome::News},
      {"loop ended", [](ReconnectGate&, util::Context& c) { c.Cancel(); },
       ReconnectGate::Outcome::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<ReconnectGate>();
    gate->SetRoute(false);
    auto ctx = util::Context::WithCancel(util::Context::Background());
    // Taken before the other thread starts: news that arrives ahead of Pause then still differs
    // from `seen` and ends the pause, where a later reading would swallow it.
    const auto seen = gate->News();
    std::thread other([&] { c.during(*gate, *ctx); });
    // EXPECT and not ASSERT, since leaving the test before the join would destroy a running thread
    // and terminate the program.
    EXPECT_EQ(gate->Pause(ctx, kLongPause, seen), c.want);
    other.join();
  }
}

TEST(ReconnectGateTest, NewsBeforeThePauseEndsItAtOnceAndAShortPauseElapses) {
  auto gate = std::make_shared<ReconnectGate>();
  auto ctx = util::Context::WithCancel(util::Context::Background());
  const auto seen = gate->News();
  gate->AddNews();
  EXPECT_EQ(gate->Pause(ctx, kLongPause, seen), ReconnectGate::Outcome::News);
  // The news count is read afresh here, so the earlier news is already known and the pause runs
  // its full 1 ms.
  EXPECT_EQ(gate->Pause(ctx, 1ms, gate->News()), ReconnectGate::Outcome::Elapsed);
}

TEST(ReconnectGateTest, ARouteThatGoesIsNoNewsAndOneThatComesBackEndsTheWait) {
  auto gate = std::make_shared<ReconnectGate>();
  auto ctx = util::Context::WithCancel(util::Context::Background());
  EXPECT_TRUE(gate->HasRoute());
  EXPECT_TRUE(gate->AwaitRoute(ctx));  // a route is there: no wait

  const auto before = gate->News();
  gate->SetRoute(false);
  EXPECT_EQ(gate->News(), before);
  std::thread back([&] { gate->SetRoute(true); });
  EXPECT_TRUE(gate->AwaitRoute(ctx));
  back.join();
  // Losing the route and regaining it count as one piece of news together.
  EXPECT_EQ(gate->News(), before + 1);

  gate->SetRoute(false);
  std::thread stop([&] { ctx->Cancel(); });
  // Without a route, only the cancelled context can end this wait, and it reports false.
  EXPECT_FALSE(gate->AwaitRoute(ctx));
  stop.join();
}

}  // namespace
}  // namespace vorn::client
