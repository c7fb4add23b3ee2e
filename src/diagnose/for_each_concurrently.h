#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vorn::diagnose {

// Calls `fn(i)` for every i below `count` on at most `atOnce` threads, each taking the
// next index as soon as its call ends; returns when every call has ended.
template <class Fn>
void ForEachConcurrently(std::size_t count, std::size_t atOnce, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) fn(i);
  };
  std::size_t threads = std::min(std::max<std::size_t>(atOnce, 1), count);
  // jthread: should starting one fail, the ones already running are still joined.
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(work);
}

}  // namespace vorn::diagnose
