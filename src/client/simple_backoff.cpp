#include "client/simple_backoff.h"

#include <cmath>
#include <limits>

#include "client/random.h"

namespace vorn::client {

std::chrono::nanoseconds SimpleBackOff::Backoff() {
  const std::uint32_t attempt = attempt_.fetch_add(1);
  const double scaled = static_cast<double>(initial_.count()) * std::pow(2.0, attempt);
  std::int64_t d = maximum_.count();
  // Past 2^63 the product no longer fits: that is the maximum too.
  if (scaled < 9.2233720368547758e18) {
    const auto whole = static_cast<std::int64_t>(scaled);
    if (whole <= maximum_.count()) d = whole;
  }
  const std::int64_t half = d / 2;
  return std::chrono::nanoseconds(half + RandomUpTo(half));
}

}  // namespace vorn::client
