/*
 * Writes SQL trace lines to the process-wide log, masking arguments that look secret. LogStatement
 * is the entry point for the engine: it returns at once unless ShowSQL was switched on, then trims
 * the format, has RedactArgs render the arguments and logs at info level. RedactArgs judges by
 * setting name and by the shape of each string.
 */
#include "models/orm_logger.h"

#include <algorithm>
#include <cctype>

#include "util/duration.h"

namespace vorn::models {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool IsSecretSettingName(const SqlValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && (*s == "token" || *s == "session");
}

// API keys, access and refresh tokens: long runs of token characters mixing letters
// and digits, or JSON that carries a token.
bool LooksLikeToken(std::string_view s) {
  // This test ignores length, so even a short JSON text with the word "token" is masked.
  if (s.find("token") != std::string_view::npos && s.find('{') != std::string_view::npos) {
    return true;
  }
  // Shorter strings are shown: "abc123" passes, while 32 hex digits mixing letters and numerals
  // are masked. One character outside the set, such as a space, makes the text count as ordinary.
  if (s.size() < 20) return false;
  bool letter = false, digit = false;
  for (unsigned char c : s) {
    if (std::isalpha(c)) {
      letter = true;
    } else if (std::isdigit(c)) {
      digit = true;
    } else if (std::string_view("._~+/=-").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return letter && digit;
}

}  // namespace

OrmLogger::OrmLogger() : entry_(log::WithField("component", "sql")) {}

OrmLogger NewOrmLogger() {
  return OrmLogger();
}

log::Level OrmLogger::Level() const {
  switch (level_) {
    case log::Level::Warning:
    case log::Level::Info:
    case log::Level::Debug:
      return level_;
    default:
      return log::Level::Error;
  }
}

// Removes a set of characters, not a fixed prefix: "[SQL] {}" becomes "{}", but "[SQL] SELECT"
// would lose its S and become "ELECT".
std::string OrmLogger::trimFormat(std::string_view format) {
  std::size_t i = 0;
  while (i < format.size() &&
         std::string_view("[SQL] \t").find(format[i]) != std::string_view::npos) {
    ++i;
  }
  return std::string(format.substr(i));
}

std::string OrmLogger::RedactArgs(std::string_view sql, const SqlArgs& args) {
  // The secret name and its value arrive as separate arguments, so one match masks the other
  // strings of the statement. Updating "token" to "abc" logs [[redacted], <time>, "token"]:
  // numbers and the name itself stay readable.
  bool secretSetting = sql.find("desktop_config") != std::string_view::npos &&
                       std::any_of(args.begin(), args.end(), IsSecretSettingName);
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    const SqlValue& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      out += "NULL";
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      out += std::to_string(*d);
    } else {
      const auto& s = std::get<std::string>(v);
      bool secret = (secretSetting && !IsSecretSettingName(v)) || LooksLikeToken(s);
      out += secret ? std::string(kRedacted) : '"' + s + '"';
    }
  }
  return out + "]";
}

void OrmLogger::LogStatement(std::string_view sql, const SqlArgs& args,
                             std::chrono::nanoseconds took) const {
  if (!showSQL_) return;
  // The marker is trimmed from the format, never from the statement itself.
  const std::string format = trimFormat("[SQL] {} {} - took: {}");
  // The SQL is passed as an argument, not as part of the format, so braces inside it are not taken
  // for placeholders.
  Info(fmt::format(fmt::runtime(format), sql, RedactArgs(sql, args), util::FormatDuration(took)));
}

}  // namespace vorn::models
