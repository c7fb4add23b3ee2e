/*
 * Converts instants between RFC 3339 text, the system clock and the stored form. What is stored is
 * UTC seconds with nanoseconds counted forward from them, plus the offset used for display.
 * `Parse` therefore subtracts the offset, and both formatters add it back before splitting the
 * value into calendar fields.
 */
#include "api/time.h"

#include <fmt/format.h>

#include <limits>

namespace vorn::api {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits, so signs and spaces fail. `out` is written only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Stores the parts as given; the caller keeps `nanos` within its range.
Time::Time(sys_seconds secs, std::int32_t nanos, seconds offset)
    : seconds_(secs), nanos_(nanos), offset_(offset) {}

Time Time::FromSystem(system_clock::time_point tp, seconds offset) {
  // Floor rather than truncation keeps the nanoseconds non-negative before 1970: -0.25 s becomes
  // second -1 and 750,000,000 ns.
  auto secs = floor<seconds>(tp);
  auto nanos = duration_cast<nanoseconds>(tp - secs).count();
  return Time(sys_seconds(secs), static_cast<std::int32_t>(nanos), offset);
}

system_clock::time_point Time::ToSystem() const {
  using Limits = std::numeric_limits<system_clock::rep>;
  constexpr auto kPerSecond = duration_cast<system_clock::duration>(seconds(1)).count();
  auto s = seconds_.time_since_epoch().count();
  // Tested before multiplying, which could overflow. The spare second leaves room for the
  // nanoseconds added below.
  if (s > Limits::max() / kPerSecond - 1) return system_clock::time_point::max();
  if (s < Limits::min() / kPerSecond + 1) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos_)));
}

std::optional<Time> Time::Parse(std::string_view s) {
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // 20 is the shortest valid length: 19 characters up to the seconds and a "Z". Testing it first
  // keeps the indexing in range.
  if (s.size() < 20 || !Digits(s, 0, 4, Y) || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit counts for 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale is 0, and further ones are accepted but add nothing.
    std::int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is mandatory; text ending after the seconds' fraction is rejected.
  if (pos >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    // Sign, two digits, colon and two digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // "17:07:09+03:00" is stored as 14:07:09 UTC with an offset of 10800 s.
  sys_seconds local = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
  return Time(local - offset, nanos, offset);
}

std::string Time::Format() const {
  sys_seconds local = seconds_ + offset_;
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  hh_mm_ss<seconds> tod{local - days};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (nanos_ != 0) {
    // Padded to nine digits so that leading zeros survive: 5,000,000 gives "005000000", trimmed to
    // "005". A non-zero value stops the trimming before the string is empty.
    std::string digits = fmt::format("{:09d}", nanos_);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset_ == seconds::zero()) {
    out += 'Z';
  } else {
    // Split without the sign, which is printed once: -9000 s gives "-02:30".
    auto abs = offset_ < seconds::zero() ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < seconds::zero() ? '-' : '+',
                       duration_cast<hours>(abs).count(), duration_cast<minutes>(abs).count() % 60);
  }
  return out;
}

std::string Time::FormatDayMonthYear() const {
  // The offset can move the date: 22:30 UTC on 4 March at +03:00 prints as the 5th.
  year_month_day ymd{floor<days>(seconds_ + offset_)};
  return fmt::format("{:02d}.{:02d}.{:04d}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

}  // namespace vorn::api
