/*
 * Redirects the log's global sink into a vector while the object lives, so a test can read what
 * was logged.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace vorn::testing {

// Collects log lines (JSON form) for the length of a scope.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) : oldLevel_(log::GetLevel()) {
    log::SetLevel(level);
    log::SetFormat(log::Format::Json);
    // The sink holds `this` and may run on other threads, hence the lock.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink goes first, before the members it writes to are destroyed.
    log::ResetSink();
    log::SetFormat(log::Format::Text);
    log::SetLevel(oldLevel_);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string out;
    // Takes no lock itself: Lines locks the non-recursive mutex and returns a copy.
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  log::Level oldLevel_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorn::testing
