/*
 * Provides levelled logging with format strings, either through entries that carry fields or
 * through free functions that use an empty entry. The named helpers all go through Entry::Logf,
 * which formats the message only when the level is enabled and then calls Entry::Log. Level,
 * format and sink belong to the whole process, so a change affects existing entries too.
 */
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::log {

// Ordered from most to least severe; IsEnabled compares the numbers, so a new level must be placed
// by severity. Logging at Panic or Fatal only labels the line and does not end the program.
enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in any case.
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

Level GetLevel();
void SetLevel(Level level);
bool IsEnabled(Level level);

enum class Format { Text, Json };
void SetFormat(Format format);
Format GetFormat();

// Where finished lines go (standard error unless replaced); used by tests to capture.
using Sink = std::function<void(std::string_view line)>;
// The sink receives each line without a newline, and must copy the text if it keeps it, since the
// view is valid only during the call.
void SetSink(Sink sink);
void ResetSink();

using Field = std::pair<std::string, std::string>;

// A logger entry carrying named fields; cheap to copy.
class Entry {
 public:
  Entry() = default;
  // Takes the fields as given; repeated keys are not merged here.
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Leaves this entry unchanged, so the result must be used.
  Entry WithField(std::string key, std::string value) const;
  // A second call replaces the earlier error, as both use the same key.
  Entry WithError(std::string_view error) const { return WithField("error", std::string(error)); }
  const std::vector<Field>& Fields() const { return fields_; }

  void Log(Level level, std::string_view message) const;

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    // Skips the formatting cost of a disabled line, though the caller has still evaluated the
    // arguments.
    if (IsEnabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Error, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Warning, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Info, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Debug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::Trace, f, std::forward<Args>(a)...);
  }

 private:
  // Text lines print the fields in this order, after the message.
  std::vector<Field> fields_;
};

inline Entry WithField(std::string key, std::string value) {
  return Entry().WithField(std::move(key), std::move(value));
}

// These shorthands build an empty entry for each call, so their lines carry no fields.
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... a) {
  Entry().Error(f, std::forward<Args>(a)...);
}
template <class... Args>
void Warn(fmt::format_string<Args...> f, Args&&... a) {
  Entry().Warn(f, std::forward<Args>(a)...);
}
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... a) {
  Entry().Info(f, std::forward<Args>(a)...);
}
template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... a) {
  Entry().Debug(f, std::forward<Args>(a)...);
}
template <class... Args>
void Trace(fmt::format_string<Args...> f, Args&&... a) {
  Entry().Trace(f, std::forward<Args>(a)...);
}

// Sets the level from VORN_LOG_LEVEL when it names one; otherwise leaves it.
void ConfigureFromEnvironment();

}  // namespace vorn::log
