/*
 * Tests cancellation and deadlines passing from parent to child contexts, and expiry in the TTL
 * cache. The waits have generous upper limits and return early, so a slow machine does not fail
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/cache.h"
#include "util/context.h"

namespace vorn::util {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnDone([&] { calls++; });
  EXPECT_FALSE(child->Done());
  parent->Cancel();
  EXPECT_TRUE(child->WaitFor(1s));
  EXPECT_TRUE(Is(*child->Err(), ErrCanceled()));
  // Read without further waiting, so the callback must have run by the time Cancel and WaitFor
  // returned.
  EXPECT_EQ(calls.load(), 1);
  child->OnDone([&] { calls++; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineEndsTheContext) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded()));
  // A child never outlives its parent's deadline.
  auto child = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child->Done());
}

// Each child is cancelled and its handle dropped before the parent is cancelled, so the parent
// must cope with 100 children that are already finished.
TEST(ContextTest, ChildrenMayBeDroppedWhileTheParentLives) {
  auto parent = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto child = Context::WithTimeout(parent, 1h);
    child->Cancel();
  }
  parent->Cancel();
  EXPECT_TRUE(parent->Done());
}

TEST(ContextTest, ADeadlineChildMayBeMadeWhileAnotherThreadCancelsItsParent) {
  // The race shows under the thread sanitizer; elsewhere the child must simply be done.
  for (int i = 0; i < 200; ++i) {
    auto parent = Context::WithCancel(Context::Background());
    // The lambda copies `parent`, so the thread holds its own reference. Cancel may land before,
    // during or after the child's creation; once joined, the child must be done in every case,
    // long before its 1h timeout.
    std::thread cancel([parent] { parent->Cancel(); });
    auto child = Context::WithTimeout(parent, 1h);
    cancel.join();
    EXPECT_TRUE(child->Done());
  }
}

TEST(TtlCacheTest, ExpiredEntriesAreNotReturnedAndGetPurged) {
  TtlCache<int> cache(1h, 10ms);
  cache.Set("long", 1);
  // Overrides the cache's 1h lifetime with 1ms, so the 5ms sleep outlasts this entry alone.
  cache.Set("short", 2, 1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Get("long"), 1);
  EXPECT_EQ(cache.Get("short"), std::nullopt);
  // Get hides an expired entry even while it is still stored, so the purge is watched through
  // StoredCount, for 200 rounds of 5ms, about a second.
  for (int i = 0; i < 200 && cache.StoredCount() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.StoredCount(), 1u);
  cache.Delete("long");
  EXPECT_EQ(cache.Get("long"), std::nullopt);
}

}  // namespace
}  // namespace vorn::util
