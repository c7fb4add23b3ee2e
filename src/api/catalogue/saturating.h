#pragma once

#include <cstdint>
#include <limits>

namespace vorn::api {

// a + b, held at the limits of int64 instead of wrapping: counts come from the service
// and a sum of two of them must not turn negative.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace vorn::api
