#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "models/sql_value.h"
#include "util/log.h"

namespace vorn::models {

// Adapts the database layer's messages to the process-wide logger with the field
// component = "sql". Traced statements never carry secrets: see RedactArgs.
class OrmLogger {
 public:
  OrmLogger();

  void Debug(std::string_view msg) const { entry_.Log(log::Level::Debug, msg); }
  void Info(std::string_view msg) const { entry_.Log(log::Level::Info, msg); }
  void Warn(std::string_view msg) const { entry_.Log(log::Level::Warning, msg); }
  void Error(std::string_view msg) const { entry_.Log(log::Level::Error, msg); }
  // `format` uses {} placeholders; the leading marker is trimmed before formatting.
  template <class... Args>
  void Debugf(std::string_view format, Args&&... a) const {
    Debug(fmt::format(fmt::runtime(trimFormat(format)), std::forward<Args>(a)...));
  }
  template <class... Args>
  void Infof(std::string_view format, Args&&... a) const {
    Info(fmt::format(fmt::runtime(trimFormat(format)), std::forward<Args>(a)...));
  }
  template <class... Args>
  void Warnf(std::string_view format, Args&&... a) const {
    Warn(fmt::format(fmt::runtime(trimFormat(format)), std::forward<Args>(a)...));
  }
  template <class... Args>
  void Errorf(std::string_view format, Args&&... a) const {
    Error(fmt::format(fmt::runtime(trimFormat(format)), std::forward<Args>(a)...));
  }

  // warning -> warning, info -> info, debug -> debug, anything else -> error.
  log::Level Level() const;
  void SetLevel(log::Level) {}
  void ShowSQL(bool show = true) { showSQL_ = show; }
  bool IsShowSQL() const { return showSQL_; }

  // One statement line at info level: "<sql> [args] - took: <duration>".
  void LogStatement(std::string_view sql, const SqlArgs& args, std::chrono::nanoseconds took) const;

  // Strips the leading "[SQL]" marker: every '[', 'S', 'Q', 'L', ']' or blank at the start.
  static std::string trimFormat(std::string_view format);
  // Argument text for the log with secrets replaced by a placeholder.
  static std::string RedactArgs(std::string_view sql, const SqlArgs& args);

 private:
  bool showSQL_ = false;
  log::Level level_ = log::Level::Warning;
  log::Entry entry_;
};

OrmLogger NewOrmLogger();

}  // namespace vorn::models
