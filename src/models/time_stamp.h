#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::models {

// A fixed-offset time zone; UTC unless given.
struct Location {
  std::string name = "UTC";
  std::chrono::seconds offset{0};
};

using SysSeconds = std::chrono::sys_seconds;

// Whole seconds since 1970-01-01 00:00:00 UTC, the time type of every stored time.
class TimeStamp {
 public:
  // The seconds of 0001-01-01 00:00:00 UTC, the zero instant of the time type.
  static constexpr std::int64_t kZeroInstant = -62135596800;

  constexpr TimeStamp() = default;
  constexpr explicit TimeStamp(std::int64_t seconds) : seconds_(seconds) {}

  static TimeStamp Now();

  std::int64_t Seconds() const { return seconds_; }
  TimeStamp Add(std::int64_t n) const { return TimeStamp(seconds_ + n); }
  // Adds the whole seconds of `d`, truncated toward zero.
  TimeStamp AddDuration(std::chrono::nanoseconds d) const;

  SysSeconds AsTime() const { return SysSeconds(std::chrono::seconds(seconds_)); }
  // Local wall-clock seconds in `loc`; the value is only meaningful for formatting.
  SysSeconds AsTimeInLocation(const Location& loc) const { return AsTime() + loc.offset; }
  std::unique_ptr<SysSeconds> AsTimePtr() const { return std::make_unique<SysSeconds>(AsTime()); }
  std::unique_ptr<SysSeconds> AsTimePtrInLocation(const Location& loc) const {
    return std::make_unique<SysSeconds>(AsTimeInLocation(loc));
  }

  // `layout` uses strftime conversions; %z gives the location's numeric offset.
  std::string Format(const std::string& layout) const { return FormatInLocation(layout, {}); }
  std::string FormatInLocation(const std::string& layout, const Location& loc) const;
  // "Tue, 05 Mar 2024 14:07:09 +0000"
  std::string FormatLong() const;
  // "Mar 05, 2024"
  std::string FormatShort() const;
  // "2024-03-05T14:07:09Z"
  std::string FormatRfc3339() const;

  bool IsZero() const { return seconds_ == 0 || seconds_ == kZeroInstant; }
  int Year() const;

  friend bool operator==(TimeStamp, TimeStamp) = default;

 private:
  std::int64_t seconds_ = 0;
};

inline TimeStamp TimeStampNow() {
  return TimeStamp::Now();
}

}  // namespace vorn::models
