/*
 * Draws uniform random numbers from one process-wide engine, seeded on first use and shared under
 * a mutex.
 */
#include "client/random.h"

#include <mutex>
#include <random>

namespace vorn::client {
namespace {

std::mutex g_mu;

std::mt19937_64& Engine() {
  static std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::int64_t RandomUpTo(std::int64_t max) {
  if (max <= 0) return 0;
  std::uniform_int_distribution<std::int64_t> dist(0, max);
  std::lock_guard lock(g_mu);
  return dist(Engine());
}

std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return std::chrono::nanoseconds(0);
  // `RandomUpTo` includes its maximum, so a bound of 1 ns asks for 0 to 0 and gives 0.
  return std::chrono::nanoseconds(RandomUpTo(bound.count() - 1));
}

}  // namespace vorn::client
