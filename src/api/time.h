#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::api {

// An instant as the service writes it: RFC 3339 text with nanoseconds and a UTC offset.
// Keeps the offset it was read with, so that dates print in the sender's zone. Whole
// seconds and nanoseconds are kept apart so that years 1 to 9999 all fit.
class Time {
 public:
  // The zero value: 0001-01-01T00:00:00Z.
  Time() = default;
  explicit Time(std::chrono::sys_seconds seconds, std::int32_t nanos = 0,
                std::chrono::seconds offset = std::chrono::seconds::zero());
  static Time FromSystem(std::chrono::system_clock::time_point tp,
                         std::chrono::seconds offset = std::chrono::seconds::zero());

  // "2024-03-05T14:07:09Z", "2024-03-05T17:07:09.5+03:00" (fraction optional).
  static std::optional<Time> Parse(std::string_view text);

  // RFC 3339 with the fraction trimmed of trailing zeros (none when whole), "Z" for a
  // zero offset.
  std::string Format() const;
  // "05.03.2024" in the time's own offset.
  std::string FormatDayMonthYear() const;

  std::chrono::sys_seconds Seconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::chrono::seconds Offset() const { return offset_; }
  // The instant on the system clock (saturated outside its range).
  std::chrono::system_clock::time_point ToSystem() const;
  bool IsZero() const { return seconds_ == kZero && nanos_ == 0; }

  // Same instant (offsets may differ).
  bool operator==(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }

 private:
  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds(-62135596800)};
  std::chrono::sys_seconds seconds_ = kZero;
  std::int32_t nanos_ = 0;  // 0 to 999 999 999
  std::chrono::seconds offset_{0};
};

}  // namespace vorn::api
