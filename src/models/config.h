#pragma once

#include <chrono>
#include <string>

namespace vorn::models {

// Engine settings.
struct Config {
  std::string Driver = "sqlite";
  bool ShowSQL = false;
  int MaxIdleConns = 2;
  int MaxOpenConns = 0;                         // 0: no limit
  std::chrono::nanoseconds ConnMaxLifetime{0};  // 0: no limit
  int BusyTimeout = 500;                        // milliseconds
  std::string Cache = "shared";
  std::string Path;

  // "file:<path>?cache=<cache>&mode=rwc&_busy_timeout=<ms>". Characters of the path
  // that would end or change the URI ('?', '#', '%') are percent-encoded.
  std::string BuildConnectionString() const;
};

}  // namespace vorn::models
