/*
 * Checks cron text without computing any times. The expression is split at blanks, the number of
 * fields selects a layout, and each field is lowercased, split at commas and checked entry by
 * entry against its range and special forms. Fields are judged separately, so "0 0 31 2 *" passes
 * although February has no 31st. The first field that fails ends the check with its error.
 */
#include "validator/cron.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace vorn::validator {
namespace {

enum class FieldKind { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek, Year };

// `min` and `max` are inclusive, `kind` unlocks names and special forms, and `name` appears in
// error texts.
struct FieldRule {
  FieldKind kind;
  std::string_view name;
  int min;
  int max;
};

constexpr FieldRule kSecond{FieldKind::Second, "second", 0, 59};
constexpr FieldRule kMinute{FieldKind::Minute, "minute", 0, 59};
constexpr FieldRule kHour{FieldKind::Hour, "hour", 0, 23};
constexpr FieldRule kDayOfMonth{FieldKind::DayOfMonth, "day of month", 1, 31};
constexpr FieldRule kMonth{FieldKind::Month, "month", 1, 12};
constexpr FieldRule kDayOfWeek{FieldKind::DayOfWeek, "day of week", 0, 7};  // 0 and 7: Sunday
constexpr FieldRule kYear{FieldKind::Year, "year", 1970, 2099};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthFullNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kDayFullNames = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// Matched as written, since lowercasing happens only in Field: "@Daily" is refused.
constexpr std::array<std::string_view, 6> kShorthands = {"@yearly", "@annually", "@monthly",
                                                         "@weekly", "@daily",    "@hourly"};

// Four characters are enough for a year and cannot overflow an int. A minus sign is read too, so
// callers must check the range.
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <std::size_t N>
std::optional<int> IndexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return std::nullopt;
}

// A single value of the field: a number in range, or a month or day name.
std::optional<int> Value(const FieldRule& f, std::string_view s) {
  std::optional<int> v = Number(s);
  if (!v && f.kind == FieldKind::Month) {
    // Array positions start at 0 but months at 1: "jan" is found at 0 and becomes 1. Week days
    // need no shift, as Sunday is 0.
    if (auto i = IndexOf(kMonthNames, s)) v = *i + 1;
    if (auto i = IndexOf(kMonthFullNames, s)) v = *i + 1;
  }
  if (!v && f.kind == FieldKind::DayOfWeek) {
    if (auto i = IndexOf(kDayNames, s)) v = *i;
    if (auto i = IndexOf(kDayFullNames, s)) v = *i;
  }
  if (!v || *v < f.min || *v > f.max) return std::nullopt;
  return v;
}

bool Step(std::string_view s) {
  std::optional<int> v = Number(s);
  return v && *v > 0;
}

// Expects lowercase text without commas, as Field passes it; hence "L" and "W" are compared as "l"
// and "w".
bool Entry(const FieldRule& f, std::string_view e) {
  if (e == "*" || e == "?") return true;

  if (f.kind == FieldKind::DayOfMonth) {
    // "lw" has to be caught before the next line, which would strip the "w" and refuse the
    // remaining "l".
    if (e == "l" || e == "lw") return true;
    if (e.size() > 1 && e.back() == 'w') return Value(f, e.substr(0, e.size() - 1)).has_value();
  }
  if (f.kind == FieldKind::DayOfWeek) {
    // No day name ends in "l", so stripping it cannot damage one. A lone "l" drops through and is
    // refused as a value.
    if (e.size() > 1 && e.back() == 'l') return Value(f, e.substr(0, e.size() - 1)).has_value();
    if (std::size_t hash = e.find('#'); hash != std::string_view::npos) {
      std::optional<int> week = Number(e.substr(hash + 1));
      // The part after "#" is the occurrence within the month: "5#3" passes, "5#6" does not.
      return Value(f, e.substr(0, hash)) && week && *week >= 1 && *week <= 5;
    }
  }

  std::string_view range = e;
  // For "10-30/5" the step is 5 and "10-30" goes on to the range check. A second slash ends up in
  // the step text and makes it fail.
  if (std::size_t slash = e.find('/'); slash != std::string_view::npos) {
    if (!Step(e.substr(slash + 1))) return false;
    range = e.substr(0, slash);
    if (range == "*" || range == "?") return true;
  }
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return Value(f, range).has_value();
  std::optional<int> low = Value(f, range.substr(0, dash));
  std::optional<int> high = Value(f, range.substr(dash + 1));
  // Ranges do not wrap. "5-7" passes, but "fri-sun" is 5 to 0 and is refused.
  return low && high && *low <= *high;
}

util::Status Field(const FieldRule& f, std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The entries view `lower`, which must outlive the loop; the error quotes `text` as the user
  // typed it.
  std::string_view rest = lower;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // A leading, doubled or trailing comma leaves an empty entry, which is refused.
    if (entry.empty() || !Entry(f, entry)) {
      return util::Fail(fmt::format("syntax error in {} field: '{}'", f.name, text));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return util::Ok();
}

std::vector<std::string_view> SplitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
    if (out.size() > 8) break;  // enough to know there are too many
  }
  return out;
}

}  // namespace

util::Status CheckCronExpression(std::string_view expression) {
  std::vector<std::string_view> fields = SplitBlank(expression);
  // A shorthand must stand alone; followed by another word it is counted as ordinary fields.
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    if (IndexOf(kShorthands, fields[0])) return util::Ok();
    return util::Fail(fmt::format("unknown shorthand '{}'", fields[0]));
  }
  // Each layout has exactly as many rules as there are fields, which keeps the indexing below in
  // bounds.
  std::vector<FieldRule> layout;
  switch (fields.size()) {
    case 5:
      layout = {kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek};
      break;
    case 6:
      layout = {kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek, kYear};
      break;
    case 7:
      layout = {kSecond, kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek, kYear};
      break;
    default:
      return util::Fail(fields.size() < 5 ? "missing field(s)" : "too many fields");
  }
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (auto s = Field(layout[i], fields[i]); !s) return s;
  }
  return util::Ok();
}

}  // namespace vorn::validator
