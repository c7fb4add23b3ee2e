#pragma once

#include <string>

#include "util/error.h"

namespace vorn::app {

// Start at log-in, as the desktop's autostart entry
// `$XDG_CONFIG_HOME/autostart/Vorn.desktop`; enabled exactly when the entry exists.
class Autostart {
 public:
  // `program` is what the entry runs.
  explicit Autostart(std::string program) : program_(std::move(program)) {}

  // Writes the entry (whole or not at all).
  util::Status Enable() const;
  // Removes the entry; an entry that is not there is an error.
  util::Status Disable() const;
  bool IsEnabled() const;

  static util::Result<std::string> EntryPath();
  // The entry's text for `program`, which it starts with --hidden.
  static std::string EntryText(const std::string& program);

 private:
  std::string program_;
};

// The running program's own path.
std::string ProgramPath();

}  // namespace vorn::app
