#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::client {

// Process-wide random numbers for jitter; safe from any thread.
// Uniform in [0, bound); 0 when bound <= 0.
std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds bound);
// Uniform in [0, max]; 0 when max <= 0.
std::int64_t RandomUpTo(std::int64_t max);

}  // namespace vorn::client
