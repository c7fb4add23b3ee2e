/*
 * Splits off the sign, picks the unit by magnitude and leaves the decimal part to one helper.
 * Integer arithmetic throughout means no digit is rounded.
 */
#include "util/duration.h"

#include <cstdint>

namespace vorn::util {
namespace {

// Writes v/10^prec with trailing fractional zeros dropped.
std::string FormatFraction(std::uint64_t v, int prec) {
  // Digits are taken from the right: zeros are skipped until the first other digit, and kept after
  // it. With prec 3, 1050 gives "1.05" and 2000 gives "2".
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Unsigned so the most negative value still has a magnitude.
  std::uint64_t u =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFraction(u, 3) + "\u00b5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secondsPart = u / 1'000'000'000ULL;
    std::uint64_t nanos = u % 1'000'000'000ULL;
    std::uint64_t hours = secondsPart / 3600;
    std::uint64_t minutes = (secondsPart / 60) % 60;
    std::uint64_t seconds = secondsPart % 60;
    // Whole seconds and nanoseconds are joined so one call prints both: 90.5 s leaves 30500000000
    // here, which gives "30.5s" after "1m".
    std::string sec = FormatFraction(seconds * 1'000'000'000ULL + nanos, 9) + "s";
    // Once hours are shown, minutes are too, even when zero.
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + sec;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace vorn::util
