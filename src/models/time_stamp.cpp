/*
 * Turns a count of UTC seconds into calendar text. A formatting call shifts the count by the
 * location's offset, splits the result once into date and clock fields, then walks the layout and
 * replaces the conversions it knows. The long, short and RFC 3339 forms are fixed layouts sent
 * down the same path with the default UTC location, and the year comes from the same split.
 */
#include "models/time_stamp.h"

#include <array>
#include <cstdio>

namespace vorn::models {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
  int year;
  unsigned month, day, hour, minute, second, weekday;
};

// Floors to the day so that times before 1970 split correctly: -1 second is day -1 at 23:59:59,
// which reads 1969-12-31. Rounding toward zero would place it on 1970-01-01.
Parts Split(SysSeconds t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss hms(t - days);
  return Parts{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count()),
               weekday(days).c_encoding()};
}

// Takes the sign off first so that the divisions work on a magnitude: -19800 seconds becomes 5
// hours and 30 minutes, "-0530". Seconds below a full minute are dropped.
std::string Offset(std::chrono::seconds offset) {
  long s = static_cast<long>(offset.count());
  char sign = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  s %= 100 * 3600;  // offsets are under a day; keeps the text four digits
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, s / 3600, (s / 60) % 60);
  return buf;
}

}  // namespace

TimeStamp TimeStamp::Now() {
  using namespace std::chrono;
  return TimeStamp(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

TimeStamp TimeStamp::AddDuration(std::chrono::nanoseconds d) const {
  return TimeStamp(seconds_ + std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string TimeStamp::FormatInLocation(const std::string& layout, const Location& loc) const {
  Parts p = Split(AsTimeInLocation(loc));
  std::string out;
  char buf[48];
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // A '%' at the very end has no conversion letter after it and is copied as it stands.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        std::snprintf(buf, sizeof buf, "%04d", p.year);
        out += buf;
        break;
      case 'm':
        std::snprintf(buf, sizeof buf, "%02u", p.month);
        out += buf;
        break;
      case 'd':
        std::snprintf(buf, sizeof buf, "%02u", p.day);
        out += buf;
        break;
      case 'H':
        std::snprintf(buf, sizeof buf, "%02u", p.hour);
        out += buf;
        break;
      case 'M':
        std::snprintf(buf, sizeof buf, "%02u", p.minute);
        out += buf;
        break;
      case 'S':
        std::snprintf(buf, sizeof buf, "%02u", p.second);
        out += buf;
        break;
      case 'a':
        out += kWeekdays[p.weekday];
        break;
      case 'b':
        // Months count from 1, the array from 0.
        out += kMonths[p.month - 1];
        break;
      case 'z':
        out += Offset(loc.offset);
        break;
      case 'Z':
        out += loc.name;
        break;
      case '%':
        out += '%';
        break;
      // Unknown conversions keep both characters, so "%j" stays "%j".
      default:
        out += '%';
        out += layout[i];
        break;
    }
  }
  return out;
}

std::string TimeStamp::FormatLong() const {
  return Format("%a, %d %b %Y %H:%M:%S %z");
}
std::string TimeStamp::FormatShort() const {
  return Format("%b %d, %Y");
}
std::string TimeStamp::FormatRfc3339() const {
  // The 'Z' is plain text, which holds because Format uses the UTC location.
  return Format("%Y-%m-%dT%H:%M:%SZ");
}
int TimeStamp::Year() const {
  return Split(AsTime()).year;
}

}  // namespace vorn::models
